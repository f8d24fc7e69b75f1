'use strict';
// The Mixxx stand-in: a simulated Mixxx running the project's controller
// mapping script, attached to a socket cable, with a control port on 127.0.0.1
// for the DJ's hands and for faults.
const http = require('node:http');
const path = require('node:path');
const fs = require('node:fs');

const { Mixxx, group } = require('./mixxx');
const { ScriptHost, hex } = require('./host');
const { CableEnd } = require('./cable');
const { loadMapping, findDescription } = require('./mapping');

const MAX_FRAMES = 500;

const OP_NAMES = {
  0x01: 'HELLO', 0x02: 'PLAY', 0x03: 'PAUSE', 0x04: 'CUE', 0x05: 'EJECT', 0x06: 'SPEED', 0x07: 'KEYLOCK',
  0x08: 'STATE_REQ', 0x40: 'MIXXX_HELLO', 0x41: 'MIXXX_DECK', 0x42: 'MIXXX_TICK',
};

// What a message is, for the frame log: the protocol opcode's name, or the kind.
function describe(bytes) {
  if (bytes[0] === 0xf0 && bytes.length >= 7 && bytes[1] === 0x7d && bytes[2] === 0x42 && bytes[3] === 0x57) {
    return OP_NAMES[bytes[5]] || 'op 0x' + bytes[5].toString(16);
  }
  return bytes[0] === 0xf0 ? 'sysex' : 'short';
}

// A request's mistake, answered with 400 and the message.
class BadRequest extends Error {}

class Standin {
  // opts: cables, cable, serve, decks, speed, rateDir, mappingDir, library
  // (array), controlPort, verbose, log(text).
  constructor(opts) {
    this.opts = opts;
    this.log = opts.log || (() => {});
    this.answering = true;
    this.frames = [];
    this.mixxx = new Mixxx({ decks: opts.decks, speed: opts.speed, rateDir: opts.rateDir, library: opts.library });
    this.mapping = this.readMapping();
    this.host = this.makeHost();
    this.cable = new CableEnd({ dir: opts.cables, name: opts.cable, serve: opts.serve, log: this.log });
    this.cable.on('message', (m) => this.fromCable(m));
    this.cable.once('up', () => this.startScript());
    this.clock = null;
    this.server = null;
    this.controlPort = 0;
    this.started = false;
  }

  readMapping() {
    const xml = findDescription(this.opts.mappingDir, 'Bellwick-Bridge.midi.xml');
    return loadMapping(xml);
  }

  makeHost() {
    return new ScriptHost({
      mixxx: this.mixxx,
      mapping: this.mapping,
      send: (bytes) => this.toCable(bytes),
      log: this.log,
    });
  }

  // Opens the cable and the control port; the script starts once the cable is up.
  async start() {
    if (this.opts.speed > 0) {
      this.clock = setInterval(() => this.mixxx.sync(), 50);
    }
    this.cable.open();
    this.server = http.createServer((req, res) => this.serveHTTP(req, res));
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.opts.controlPort, '127.0.0.1', () => resolve());
    });
    this.controlPort = this.server.address().port;
  }

  startScript() {
    if (this.started) return;
    this.started = true;
    this.host.start();
  }

  stop() {
    clearInterval(this.clock);
    this.host.stop();
    this.cable.close();
    if (this.server) this.server.close();
  }

  // ---- The cable ----

  fromCable(m) {
    const bytes = Array.from(m);
    this.record('in', bytes, !this.answering);
    if (this.opts.verbose) this.log(`in  ${hex(bytes)} (${describe(bytes)})`);
    if (!this.answering) return;
    this.host.receive(bytes);
  }

  toCable(bytes) {
    this.record('out', bytes, !this.answering);
    if (this.opts.verbose) this.log(`out ${hex(bytes)} (${describe(bytes)})`);
    if (!this.answering) return;
    this.cable.send(bytes);
  }

  record(dir, bytes, dropped) {
    this.frames.push({ at: new Date().toISOString(), dir, what: describe(bytes), hex: hex(bytes), dropped });
    if (this.frames.length > MAX_FRAMES) this.frames.shift();
  }

  // ---- The control port ----

  serveHTTP(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    let answer;
    try {
      answer = this.action(url.pathname, url.searchParams);
    } catch (e) {
      const status = e instanceof BadRequest ? 400 : 500;
      answer = { status, body: e.message + '\n' };
    }
    const body = typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body, null, 2) + '\n';
    res.writeHead(answer.status || 200, {
      'Content-Type': typeof answer.body === 'string' ? 'text/plain; charset=utf-8' : 'application/json',
      'Cache-Control': 'no-store',
    });
    res.end(body);
  }

  // The control actions, /standin/<action>?params; see the README.
  action(pathname, q) {
    if (!pathname.startsWith('/standin/')) return { status: 404, body: 'not found\n' };
    const name = pathname.slice('/standin/'.length);
    const ok = { body: 'ok\n' };
    const deckOf = () => this.deckParam(q);
    const on = (k = 'on') => ['1', 'true', 'on', 'yes'].includes((q.get(k) || '').toLowerCase());
    const byHand = (g, k, v) => this.mixxx.set(g, k, v, { byHand: true });

    switch (name) {
      case 'state':
        return { body: this.state() };
      case 'frames': {
        const n = this.intParam(q, 'n', 50, 1, MAX_FRAMES);
        return { body: this.frames.slice(-n) };
      }
      case 'library':
        return { body: this.mixxx.library };
      case 'load': {
        const n = deckOf();
        let track;
        if (q.has('id')) {
          track = this.mixxx.findTrack(q.get('id'));
          if (!track) throw new BadRequest(`no track ${q.get('id')} in the library`);
        } else {
          track = {
            path: q.get('path') || '',
            title: q.get('title') || '',
            artist: q.get('artist') || '',
            duration: this.numParam(q, 'duration', 180, 0),
            bpm: this.numParam(q, 'bpm', 120, 0),
          };
        }
        this.mixxx.load(n, track);
        return ok;
      }
      case 'select':
        if (!this.mixxx.select(q.get('id'))) throw new BadRequest(`no track ${q.get('id')} in the library`);
        return ok;
      case 'play':
        byHand(group(deckOf()), 'play', 1);
        return ok;
      case 'pause':
        byHand(group(deckOf()), 'play', 0);
        return ok;
      case 'cue':
        byHand(group(deckOf()), 'cue_gotoandstop', 1);
        return ok;
      case 'eject': {
        const n = deckOf();
        byHand(group(n), 'play', 0);
        this.mixxx.unload(n);
        return ok;
      }
      case 'end':
        byHand(group(deckOf()), 'end', 1);
        return ok;
      case 'seek':
        this.mixxx.seek(deckOf(), this.numParam(q, 'sec', 0, 0));
        return ok;
      case 'volume':
        byHand(group(deckOf()), 'volume', this.numParam(q, 'value', 1, 0, 1));
        return ok;
      case 'crossfader':
        byHand('[Master]', 'crossfader', this.numParam(q, 'value', 0, -1, 1));
        return ok;
      case 'pfl':
      case 'mute':
      case 'keylock':
        byHand(group(deckOf()), name, on() ? 1 : 0);
        return ok;
      case 'vinyl':
        byHand(group(deckOf()), 'vinylcontrol_enabled', on() ? 1 : 0);
        return ok;
      case 'passthrough':
        byHand(group(deckOf()), 'passthrough', on() ? 1 : 0);
        return ok;
      case 'orientation': {
        const n = deckOf();
        const v = { left: 0, center: 1, centre: 1, right: 2, 0: 0, 1: 1, 2: 2 }[(q.get('value') || '').toLowerCase()];
        if (v === undefined) throw new BadRequest('orientation needs value=left, center or right');
        byHand(group(n), 'orientation', v);
        return ok;
      }
      case 'tempo':
        this.mixxx.setSpeedPercent(deckOf(), this.numParam(q, 'percent', 0));
        return ok;
      case 'range':
        byHand(group(deckOf()), 'rateRange', this.numParam(q, 'percent', 8, 0.01) / 100);
        return ok;
      case 'autodj':
        byHand('[AutoDJ]', 'enabled', on() ? 1 : 0);
        return ok;
      case 'answer':
        if (!q.has('on')) throw new BadRequest('answer needs on=1 or on=0');
        this.answering = on();
        this.log(this.answering ? 'answering again' : 'not answering: frames are neither delivered nor sent');
        return ok;
      case 'advance':
        this.mixxx.advance(this.numParam(q, 'ms', 0, 0));
        return ok;
      case 'set': {
        const g = q.get('group') || '';
        const k = q.get('key') || '';
        if (!this.mixxx.has(g, k)) throw new BadRequest(`no control ${g} ${k}`);
        byHand(g, k, this.numParam(q, 'value', 0));
        return ok;
      }
      case 'get': {
        const g = q.get('group') || '';
        const k = q.get('key') || '';
        if (!this.mixxx.has(g, k)) throw new BadRequest(`no control ${g} ${k}`);
        return { body: { group: g, key: k, value: this.mixxx.get(g, k) } };
      }
      case 'reload': {
        // As when the DJ disables and enables the controller: shutdown, read the
        // mapping files again, init.
        this.host.stop();
        this.mapping = this.readMapping();
        this.host = this.makeHost();
        if (this.started) this.host.start();
        return ok;
      }
      default:
        return { status: 404, body: `no action ${name}\n` };
    }
  }

  deckParam(q) {
    const raw = q.get('deck') || '1';
    const n = Number(raw);
    if (!Number.isInteger(n) || n < 1 || n > this.mixxx.deckCount) {
      throw new BadRequest(`deck must be 1 to ${this.mixxx.deckCount}, not ${raw}`);
    }
    return n;
  }

  numParam(q, key, def, lo = -Infinity, hi = Infinity) {
    if (!q.has(key) || q.get(key) === '') return def;
    const v = Number(q.get(key));
    if (!Number.isFinite(v)) throw new BadRequest(`${key} must be a number, not ${q.get(key)}`);
    if (v < lo || v > hi) throw new BadRequest(`${key} must be from ${lo} to ${hi}, not ${v}`);
    return v;
  }

  intParam(q, key, def, lo, hi) {
    const v = this.numParam(q, key, def, lo, hi);
    if (!Number.isInteger(v)) throw new BadRequest(`${key} must be a whole number`);
    return v;
  }

  state() {
    return {
      answering: this.answering,
      cable: this.cable.state(),
      script: this.host.state(),
      mapping: this.mapping.xmlPath,
      mixxx: this.mixxx.state(),
    };
  }
}

// Reads the library file: a JSON array of {id, path, title, artist, duration, bpm}.
function readLibrary(file) {
  const list = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (!Array.isArray(list)) throw new Error(`${file}: the library must be a JSON array of tracks`);
  return list.map((t, i) => ({
    id: t.id === undefined ? String(i + 1) : String(t.id),
    path: String(t.path || ''),
    title: String(t.title || ''),
    artist: String(t.artist || ''),
    duration: Number(t.duration) || 0,
    bpm: Number(t.bpm) || 0,
  }));
}

const DEFAULT_MAPPING_DIR = path.join(__dirname, '..', '..', '..', 'src', 'adapters', 'mixxx', 'mapping');

module.exports = { Standin, readLibrary, DEFAULT_MAPPING_DIR, describe };
