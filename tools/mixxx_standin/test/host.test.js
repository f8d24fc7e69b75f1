'use strict';
// The project's mapping script run by the stand-in's host over the simulated
// Mixxx, on a manual clock: the frames it sends and how it carries out commands.
// Run with: node --test tools/mixxx_standin/test/
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');

const { Mixxx } = require('../lib/mixxx');
const { ScriptHost, hex } = require('../lib/host');
const { loadMapping } = require('../lib/mapping');
const { CableEnd, Reader, frame } = require('../lib/cable');
const { DEFAULT_MAPPING_DIR } = require('../lib/standin');

const XML = path.join(DEFAULT_MAPPING_DIR, 'Bellwick-Bridge.midi.xml');

// Timers and queued events that run only when the test says so.
class ManualTime {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.next = 1;
    this.queue = [];
  }
  get api() {
    const add = (fn, ms, repeat) => {
      const id = this.next++;
      this.timers.set(id, { fn, ms, due: this.now + ms, repeat });
      return id;
    };
    return {
      setInterval: (fn, ms) => add(fn, ms, true),
      setTimeout: (fn, ms) => add(fn, ms, false),
      clearInterval: (id) => this.timers.delete(id),
      clearTimeout: (id) => this.timers.delete(id),
    };
  }
  flush() {
    while (this.queue.length > 0) this.queue.shift()();
  }
  // Moves the clock on by ms, running queued events and due timers in order.
  advance(ms) {
    const end = this.now + ms;
    this.flush();
    for (;;) {
      let first = null;
      for (const [id, t] of this.timers) if (t.due <= end && (!first || t.due < first[1].due)) first = [id, t];
      if (!first) break;
      const [id, t] = first;
      this.now = t.due;
      if (t.repeat) t.due += t.ms; else this.timers.delete(id);
      t.fn();
      this.flush();
    }
    this.now = end;
  }
}

// A host over a fresh Mixxx; sent holds every message the script sent.
function setup({ decks = 4, rateDir = 1, mapping = loadMapping(XML), sysexAs = 'arraybuffer' } = {}) {
  const time = new ManualTime();
  const mixxx = new Mixxx({ decks, speed: 0, rateDir });
  const sent = [];
  const host = new ScriptHost({
    mixxx, mapping, sysexAs,
    send: (b) => sent.push(b),
    log: () => {},
    timers: time.api,
    defer: (fn) => time.queue.push(fn),
  });
  return { time, mixxx, host, sent };
}

const HEADER = [0xf0, 0x7d, 0x42, 0x57, 0x01];
const cmd = (op, ...payload) => [...HEADER, op, ...payload, 0xf7];
const op = (m) => m[5];
const payload = (m) => m.slice(6, -1);
const decks = (msgs) => msgs.filter((m) => op(m) === 0x41);
const deckFrame = (msgs, n) => decks(msgs).filter((m) => m[6] === n).pop();

test('init sends the hello first, then every deck', () => {
  const { host, sent } = setup();
  host.start();
  assert.equal(hex(sent[0]), 'f0 7d 42 57 01 40 01 00 02 f7'); // hello before the deck count is known
  assert.deepEqual(decks(sent).map((m) => m[6]), [1, 2, 3, 4]);
  for (const m of decks(sent)) assert.equal(payload(m).length, 16);
  // An empty deck: flags 0, range 8 % as 800.
  assert.equal(hex(payload(deckFrame(sent, 1))), '01 00 7f 00 00 00 00 00 00 00 00 00 06 20 00 00');
  host.receive(cmd(0x01)); // the Bridge's hello is answered with hello, decks, tick
  const after = sent.slice(5);
  assert.equal(hex(after[0]), 'f0 7d 42 57 01 40 01 00 04 f7');
  assert.equal(decks(after).length, 4);
  assert.equal(hex(after[after.length - 1]), 'f0 7d 42 57 01 42 00 f7');
});

test('the deck count comes from [App] or [Master] num_decks', () => {
  const cases = [
    { app: 6, master: 6, want: 4 },
    { app: 1, master: 1, want: 2 },
    { app: undefined, master: 3, want: 3 },
    { app: undefined, master: undefined, want: 2 },
    { app: 2.6, master: 2, want: 3 },
  ];
  for (const c of cases) {
    const { mixxx, host, sent } = setup();
    for (const [g, v] of [['[App]', c.app], ['[Master]', c.master]]) {
      if (v === undefined) mixxx.controls.delete(g + '|num_decks');
      else mixxx.controls.get(g + '|num_decks').value = v;
    }
    host.start();
    assert.equal(decks(sent).length, c.want, JSON.stringify(c));
  }
});

test('a playing deck frame carries every field (both fader directions)', () => {
  for (const rateDir of [1, -1]) {
    const { mixxx, host, sent } = setup({ rateDir });
    host.start();
    mixxx.load(1, { path: '/m/a.mp3', title: 'A', duration: 215.3, bpm: 128 });
    mixxx.set('[Channel1]', 'orientation', 1);
    mixxx.set('[Channel1]', 'play', 1);
    mixxx.setSpeedPercent(1, 1.5);
    mixxx.seek(1, 62.0);
    host.receive(cmd(0x08)); // state request
    assert.equal(hex(payload(deckFrame(sent, 1))), '01 07 7f 00 01 16 00 04 6c 00 10 69 06 20 0a 00', `rate_dir ${rateDir}`);
    // The tick frame follows the decks.
    assert.equal(op(sent[sent.length - 1]), 0x42);
  }
});

test('commands act on the deck; others are ignored', () => {
  const { time, mixxx, host, sent } = setup({ decks: 2, rateDir: -1 });
  host.start();
  mixxx.load(2, { duration: 200, bpm: 120 });
  const g = '[Channel2]';

  host.receive(cmd(0x02, 2)); // play deck 2
  assert.equal(mixxx.get(g, 'play'), 1);
  host.receive(cmd(0x06, 2, 1, 1, 0x7a)); // -2.5 %
  assert.ok(Math.abs(mixxx.speedPercent(2) - -2.5) < 1e-9);
  mixxx.advance(10000);
  assert.ok(Math.abs(mixxx.decks[2].positionSec - 9.75) < 1e-9);
  host.receive(cmd(0x07, 2, 1)); // key lock on
  assert.equal(mixxx.get(g, 'keylock'), 1);
  host.receive(cmd(0x07, 2, 0));
  assert.equal(mixxx.get(g, 'keylock'), 0);
  host.receive(cmd(0x03, 2)); // pause
  assert.equal(mixxx.get(g, 'play'), 0);
  host.receive(cmd(0x02, 2));
  host.receive(cmd(0x04, 2)); // cue: back to the cue point, stopped
  assert.equal(mixxx.get(g, 'play'), 0);
  assert.equal(mixxx.decks[2].positionSec, 0);

  // Ignored: a deck beyond the count, a tempo without its tempo, foreign and
  // damaged frames, other protocol versions, and the script's own echoed state.
  mixxx.load(1, { duration: 100 });
  const before = JSON.stringify(mixxx.state());
  for (const m of [
    cmd(0x02, 3), cmd(0x02, 0), cmd(0x02), cmd(0x06, 2), cmd(0x06, 2, 1, 1),
    [0xf0, 0x00, 0x20, 0x7f, 0x03, 0x01, 0xf7],
    [0xf0, 0x7d, 0x42, 0x57, 0x02, 0x02, 0x01, 0xf7],
    [0xf0, 0x7d, 0x42, 0x57, 0x01, 0x02, 0x01],
    [0xf0, 0x7d, 0x42, 0x57, 0x01, 0xf7],
    cmd(0x41, 1, 0x03, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0x20, 0, 0),
    cmd(0x7e), [0x90, 0x40, 0x7f],
  ]) {
    host.receive(m);
  }
  assert.equal(JSON.stringify(mixxx.state()), before);
  assert.equal(host.state().counts.scriptErrors, 0);

  // Eject stops the deck first (Mixxx does not eject a playing deck).
  host.receive(cmd(0x02, 2));
  host.receive(cmd(0x05, 2));
  assert.equal(mixxx.get(g, 'track_loaded'), 0);
  // The new state goes out on the next tick.
  sent.length = 0;
  time.advance(100);
  assert.equal(hex(payload(deckFrame(sent, 2)).slice(0, 2)), '02 00');
});

test('incoming SysEx in every form Mixxx may hand it over', () => {
  for (const sysexAs of ['arraybuffer', 'uint8array', 'array']) {
    const { mixxx, host } = setup({ sysexAs });
    host.start();
    mixxx.load(1, { duration: 100 });
    host.receive(cmd(0x02, 1));
    assert.equal(mixxx.get('[Channel1]', 'play'), 1, sysexAs);
  }
});

test('without the status 0xF0 binding, commands never reach the script', () => {
  const mapping = loadMapping(XML);
  mapping.controls = [];
  const { mixxx, host, sent } = setup({ mapping });
  host.start();
  assert.equal(op(sent[0]), 0x40); // state still goes out
  mixxx.load(1, { duration: 100 });
  host.receive(cmd(0x02, 1));
  assert.equal(mixxx.get('[Channel1]', 'play'), 0);
  assert.equal(host.state().counts.sysexIgnored, 1);
});

test('changed decks go out within 100 ms, every deck and the tick every 500 ms', () => {
  const { time, mixxx, host, sent } = setup();
  host.start();
  sent.length = 0;
  mixxx.set('[Channel3]', 'volume', 0.5, { byHand: true });
  time.advance(100);
  assert.deepEqual(sent.map((m) => [op(m), m[6]]), [[0x41, 3]]);
  assert.equal(payload(sent[0])[2], 64); // 0.5 * 127 = 63.5, halves up
  sent.length = 0;
  time.advance(300); // ticks 2 to 4: nothing changed
  assert.equal(sent.length, 0);
  mixxx.set('[AutoDJ]', 'enabled', 1, { byHand: true });
  time.advance(100); // tick 5: everything
  assert.deepEqual(sent.map((m) => op(m)), [0x41, 0x41, 0x41, 0x41, 0x42]);
  assert.equal(hex(sent[4]), 'f0 7d 42 57 01 42 01 f7');
  // The crossfader marks every deck.
  sent.length = 0;
  mixxx.set('[Master]', 'crossfader', 0.3, { byHand: true });
  time.advance(100);
  assert.equal(decks(sent).length, 4);

  host.stop(); // shutdown stops the timer and the watches
  assert.equal(host.state().timers, 0);
  sent.length = 0;
  time.advance(1000);
  assert.equal(sent.length, 0);
});

test('on air needs a loaded deck, an open fader and the crossfader on its side', () => {
  const cases = [
    { name: 'centre, fader up', orientation: 1, volume: 1, xf: 1, onAir: true },
    { name: 'left, crossfader 0.97 (gain 0.015)', orientation: 0, volume: 1, xf: 0.97, onAir: false },
    { name: 'left, crossfader 0.9 (gain 0.05)', orientation: 0, volume: 1, xf: 0.9, onAir: true },
    { name: 'right, crossfader -0.97', orientation: 2, volume: 1, xf: -0.97, onAir: false },
    { name: 'right, crossfader 0.5', orientation: 2, volume: 1, xf: 0.5, onAir: true },
    { name: 'fader at 0.01', orientation: 1, volume: 0.01, xf: 0, onAir: false },
    { name: 'muted', orientation: 1, volume: 1, xf: 0, mute: 1, onAir: false },
    { name: 'empty deck', orientation: 1, volume: 1, xf: 0, empty: true, onAir: false },
  ];
  for (const c of cases) {
    const { mixxx, host, sent } = setup();
    host.start();
    if (!c.empty) mixxx.load(1, { duration: 100 });
    mixxx.set('[Channel1]', 'orientation', c.orientation);
    mixxx.set('[Channel1]', 'volume', c.volume);
    mixxx.set('[Channel1]', 'mute', c.mute || 0);
    mixxx.set('[Master]', 'crossfader', c.xf);
    host.receive(cmd(0x08));
    const flags = payload(deckFrame(sent, 1))[1];
    assert.equal((flags & 0x04) !== 0, c.onAir, c.name);
  }
});

test('headphone cue, key lock, vinyl control and passthrough flags', () => {
  const { mixxx, host, sent } = setup();
  host.start();
  mixxx.load(2, { duration: 100 });
  mixxx.set('[Channel2]', 'pfl', 1);
  mixxx.set('[Channel2]', 'keylock', 1);
  mixxx.set('[Channel2]', 'passthrough', 1);
  mixxx.set('[Channel2]', 'volume', 0);
  host.receive(cmd(0x08));
  assert.equal(payload(deckFrame(sent, 2))[1], 0x01 | 0x10 | 0x20 | 0x40);
});

test('a deck that reaches its end stops there', () => {
  const { mixxx, host, sent } = setup();
  host.start();
  mixxx.load(1, { duration: 10, bpm: 100 });
  mixxx.set('[Channel1]', 'play', 1);
  mixxx.advance(12000);
  assert.equal(mixxx.get('[Channel1]', 'play'), 0);
  host.receive(cmd(0x08));
  const p = payload(deckFrame(sent, 1));
  assert.equal(p[1] & 0x03, 0x01); // loaded, not playing
  assert.equal(hex(p.slice(6, 12)), '00 00 64 00 00 64'); // 10.0 s of 10.0 s
});

test('cable framing: split reads, zero length, and the echo to the sender', async () => {
  const r = new Reader();
  const wire = Buffer.concat([frame([0x90, 0x40, 0x7f]), frame(cmd(0x01))]);
  assert.deepEqual(r.push(wire.subarray(0, 3)), []);
  assert.deepEqual(r.push(wire.subarray(3)).map((m) => hex(m)), ['90 40 7f', hex(cmd(0x01))]);
  assert.deepEqual(r.push(Buffer.from([0, 0, 1])), []);
  assert.equal(r.broken, true);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mixxx-standin-'));
  const end = new CableEnd({ dir, name: 'Loop', serve: true });
  const heard = [];
  end.on('message', (m) => heard.push(hex(m)));
  await new Promise((resolve) => { end.once('up', resolve); end.open(); });
  assert.equal(end.state().mode, 'serving');
  const peer = net.createConnection(path.join(dir, 'Loop.sock'));
  const peerReader = new Reader();
  const peerHeard = [];
  peer.on('data', (c) => peerReader.push(c).forEach((m) => peerHeard.push(hex(m))));
  await new Promise((resolve) => peer.once('connect', resolve));
  peer.write(frame(cmd(0x08)));
  await waitFor(() => heard.length === 1 && peerHeard.length === 1);
  end.send(cmd(0x42, 0));
  await waitFor(() => heard.length === 2 && peerHeard.length === 2);
  assert.deepEqual(heard, [hex(cmd(0x08)), hex(cmd(0x42, 0))]);
  assert.deepEqual(peerHeard, heard);
  assert.equal(end.send([0xf0, 0x80, 0xf7]), false); // not one valid message
  peer.destroy();
  end.close();
  assert.equal(fs.existsSync(path.join(dir, 'Loop.sock')), false);
  fs.rmSync(dir, { recursive: true, force: true });
});

async function waitFor(cond, ms = 2000) {
  const until = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > until) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 5));
  }
}
