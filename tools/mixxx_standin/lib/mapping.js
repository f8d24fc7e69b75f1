'use strict';
// Reads a Mixxx MIDI mapping description (*.midi.xml) as far as the stand-in
// needs it: the controller id, the script files with their function prefixes, and
// the controls bound to script functions (SysEx reaches a script only through a
// control on status 0xF0 with a Script-Binding, as in Mixxx).
const fs = require('node:fs');
const path = require('node:path');

function decodeEntities(s) {
  return s
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&apos;/g, "'")
    .replace(/&#x([0-9a-fA-F]+);/g, (_, h) => String.fromCodePoint(parseInt(h, 16)))
    .replace(/&#([0-9]+);/g, (_, d) => String.fromCodePoint(parseInt(d, 10)))
    .replace(/&amp;/g, '&');
}

function attr(tag, name) {
  const m = new RegExp('\\s' + name + '\\s*=\\s*("([^"]*)"|\'([^\']*)\')').exec(tag);
  if (!m) return undefined;
  return decodeEntities(m[2] !== undefined ? m[2] : m[3]);
}

function childText(block, name) {
  const m = new RegExp('<' + name + '(\\s[^>]*)?>([\\s\\S]*?)</' + name + '\\s*>').exec(block);
  return m ? decodeEntities(m[2].trim()) : undefined;
}

// A number written as Mixxx writes them in mappings: "0xF0" or decimal.
function parseNumber(text) {
  if (text === undefined) return undefined;
  const t = text.trim();
  const v = /^0x/i.test(t) ? parseInt(t.slice(2), 16) : parseInt(t, 10);
  return Number.isNaN(v) ? undefined : v;
}

// Parses the description text; throws an Error with a clear message when it is
// not a Mixxx controller mapping.
function parseMapping(xml) {
  const text = String(xml).replace(/<!--[\s\S]*?-->/g, '');
  if (!/<MixxxControllerPreset[\s>]/.test(text) && !/<MixxxMIDIPreset[\s>]/.test(text)) {
    throw new Error('not a Mixxx controller mapping (no MixxxControllerPreset element)');
  }
  const controllerTag = /<controller(\s[^>]*)?>/.exec(text);
  if (!controllerTag) throw new Error('the mapping has no controller element');
  const controllerId = attr(controllerTag[0], 'id') || '';
  const name = childText(text, 'name') || controllerId;
  const scripts = [];
  for (const m of text.matchAll(/<file(\s[^>]*?)\/?>/g)) {
    const filename = attr(m[0], 'filename');
    if (filename) scripts.push({ filename, prefix: attr(m[0], 'functionprefix') || '' });
  }
  const controls = [];
  for (const m of text.matchAll(/<control>([\s\S]*?)<\/control\s*>/g)) {
    const block = m[1];
    controls.push({
      group: childText(block, 'group') || '',
      key: childText(block, 'key') || '',
      status: parseNumber(childText(block, 'status')),
      midino: parseNumber(childText(block, 'midino')),
      scriptBinding: /<Script-Binding\s*\/?>/i.test(block),
    });
  }
  return { name, controllerId, scripts, controls };
}

// Reads the description at xmlPath and the script files it names (from the same
// folder, as Mixxx looks for them).
function loadMapping(xmlPath) {
  const xml = fs.readFileSync(xmlPath, 'utf8');
  const mapping = parseMapping(xml);
  const dir = path.dirname(xmlPath);
  mapping.xmlPath = xmlPath;
  for (const s of mapping.scripts) {
    s.path = path.join(dir, s.filename);
    s.source = fs.readFileSync(s.path, 'utf8');
  }
  return mapping;
}

// The mapping description in a folder: the only *.midi.xml there, or the named one.
function findDescription(dir, preferred) {
  if (preferred && fs.existsSync(path.join(dir, preferred))) return path.join(dir, preferred);
  const found = fs.readdirSync(dir).filter((f) => f.endsWith('.midi.xml'));
  if (found.length === 1) return path.join(dir, found[0]);
  throw new Error(`no single *.midi.xml mapping in ${dir} (found ${found.length})`);
}

module.exports = { parseMapping, loadMapping, findDescription, parseNumber };
