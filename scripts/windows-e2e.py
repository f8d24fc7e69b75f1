"""Runs chosen end-to-end test files (tests/e2e) against bellwick-bridge.exe under
Wine: BRIDGE_BIN names the .exe and BRIDGE_WINE the Wine loader (see
tests/e2e/bridgeproc.py). Tests that cannot hold under Wine are skipped with the
reason printed.

Usage: python3 scripts/windows-e2e.py test_pairing test_api ...
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

# Test id (module.Class.method, or module.Class) -> why it does not run here.
SKIPPED = {
    "test_pairing.Pairing.test_pairings_file_is_owner_only_and_holds_no_token":
        "checks Unix mode 0600; on Windows the user's own profile folder keeps others out and files carry no modes "
        "(the token is still checked absent from the file by the pairing flow)",
    "test_api.ManyStreams":
        "reads the Linux program's threads and memory from /proc; the Windows program's figures are measured by "
        "bench/windows_compare.sh",
}


def skipped(test):
    tid = test.id()
    for key, why in SKIPPED.items():
        if tid == key or tid.startswith(key + "."):
            return why
    return None


def flatten(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from flatten(t)
        else:
            yield t


def main(names):
    if not os.environ.get("BRIDGE_WINE") or not os.environ.get("BRIDGE_BIN"):
        print("windows-e2e: set BRIDGE_WINE and BRIDGE_BIN", file=sys.stderr)
        return 2
    loader = unittest.TestLoader()
    run = unittest.TestSuite()
    for name in names:
        for t in flatten(loader.loadTestsFromName(name)):
            why = skipped(t)
            if why:
                print("SKIPPED %s: %s" % (t.id(), why))
            else:
                run.addTest(t)
    result = unittest.TextTestRunner(verbosity=2).run(run)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
