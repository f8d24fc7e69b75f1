; The Bellwick Playback Bridge installer, built by scripts/windows-package.sh with
; Debian's nsis (makensis). Installs for the current user only, without asking for
; administrator rights: the program in the user's local programs folder, a Start
; menu entry, optionally the start-at-login entry (the same registry value the
; Bridge's own setting writes), and an uninstaller that removes all of that but
; leaves the DJ's configuration (%APPDATA%\Bellwick\Bridge) in place.
;
; makensis -DVERSION=0.5.25 -DPROGRAM=...\bellwick-bridge.exe -DICON=...\bellwick-bridge.ico
;          -DOUTFILE=...\bellwick-bridge-setup.exe windows-installer.nsi
; Silent install: bellwick-bridge-setup.exe /S [/AUTOSTART]; silent removal:
; uninstall.exe /S.

; A 64-bit installer for the 64-bit program (it also runs where only 64-bit
; Windows programs can, as under Debian's wine64).
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define APPNAME "Bellwick Playback Bridge"
!define EXENAME "bellwick-bridge.exe"
!define RUNKEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUNVALUE "Bellwick Bridge"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BellwickBridge"

Name "${APPNAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Bellwick Bridge"
InstallDirRegKey HKCU "${UNINSTKEY}" "InstallLocation"
BrandingText "${APPNAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APPNAME}"
VIAddVersionKey "FileDescription" "${APPNAME} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Bellwick"
VIAddVersionKey "LegalCopyright" "Bellwick"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXENAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Start the Bridge now"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "${APPNAME}" SecProgram
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; A running copy holds its program file: the installer's own retry dialog asks
  ; the DJ to close it (a silent install fails instead).
  File "/oname=$INSTDIR\${EXENAME}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APPNAME}.lnk" "$INSTDIR\${EXENAME}" "" "$INSTDIR\${EXENAME}" 0 \
    SW_SHOWNORMAL "" "Lets the venue's web app drive your DJ software"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayName" "${APPNAME}"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTKEY}" "Publisher" "Bellwick"
  WriteRegStr HKCU "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayIcon" "$INSTDIR\${EXENAME}"
  WriteRegStr HKCU "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTKEY}" "EstimatedSize" "$0"
SectionEnd

; Off unless chosen (or /AUTOSTART given to a silent install).
Section /o "Start the Bridge when I log in" SecAutostart
  ; The program's path in double quotes, exactly as the Bridge's own setting writes it.
  WriteRegStr HKCU "${RUNKEY}" "${RUNVALUE}" '"$INSTDIR\${EXENAME}"'
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "The Bridge and a Start menu entry."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecAutostart} "Start the Bridge (in the notification area) every time you log in to Windows. You can change this later on the Bridge's status page."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/AUTOSTART" $1
  ${IfNot} ${Errors}
    SectionGetFlags ${SecAutostart} $2
    IntOp $2 $2 | ${SF_SELECTED}
    SectionSetFlags ${SecAutostart} $2
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  ClearErrors
  Delete "$INSTDIR\${EXENAME}"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONEXCLAMATION \
      "The Bridge is running. Quit it (tray icon, then Quit), then uninstall again." /SD IDOK
    Abort "The Bridge is still running."
  ${EndIf}
  ; The login entry is removed only while it names this copy: another copy's entry stays.
  ReadRegStr $0 HKCU "${RUNKEY}" "${RUNVALUE}"
  ${If} $0 == '"$INSTDIR\${EXENAME}"'
    DeleteRegValue HKCU "${RUNKEY}" "${RUNVALUE}"
  ${EndIf}
  Delete "$SMPROGRAMS\${APPNAME}.lnk"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTKEY}"
  ; The DJ's configuration, pairings and log in %APPDATA%\Bellwick\Bridge stay.
SectionEnd
