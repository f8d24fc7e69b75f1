'use strict';
// Runs a Mixxx controller mapping's scripts the way Mixxx's controller script
// engine does, over a simulated Mixxx (lib/mixxx.js):
//
// - the scripts named by the description run in one JavaScript context that has
//   Mixxx's scripting objects: engine.getValue / setValue / makeConnection /
//   beginTimer / stopTimer, midi.sendSysexMsg / sendShortMsg, print and console;
// - <prefix>.init(controllerId, debugging) runs at start, <prefix>.shutdown() at
//   the end, for every script file with a function prefix;
// - a SysEx message from the port goes to <prefix>.incomingData(data, length),
//   but only when the description binds status 0xF0 to a script (without that
//   binding Mixxx ignores incoming SysEx); a short message goes to the script
//   function bound to its status and number, if any;
// - connection callbacks run after the change, as queued events
//   (callback(value, group, name)); timer callbacks on their interval; a failure
//   in a script is logged and recorded, and the host goes on.
const vm = require('node:vm');

const MIN_TIMER_MS = 20;
const MAX_ERRORS = 20;

const realTimers = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h),
};

class ScriptHost {
  // mixxx: the simulated Mixxx; mapping: from loadMapping(); send(bytes): puts a
  // MIDI message (an array of bytes) on the port; log(text): diagnostics;
  // sysexAs: how incoming SysEx is handed over ('arraybuffer', 'uint8array' or
  // 'array'); timers and defer: injectable scheduling for tests.
  constructor({ mixxx, mapping, send, log = () => {}, debugging = false, sysexAs = 'arraybuffer',
                timers = realTimers, defer = (fn) => setImmediate(fn) }) {
    this.mixxx = mixxx;
    this.mapping = mapping;
    this.sendOut = send;
    this.log = log;
    this.debugging = debugging;
    this.sysexAs = sysexAs;
    this.timers = timers;
    this.defer = defer;
    this.context = null;
    this.running = false;
    this.timerHandles = new Map(); // id -> {handle, oneShot}
    this.nextTimerId = 1;
    this.connections = new Map(); // "group|name" -> Set of connection records
    this.nextConnectionId = 1;
    this.errors = [];
    this.counts = { sysexOut: 0, shortOut: 0, sysexIn: 0, sysexIgnored: 0, shortIn: 0, scriptErrors: 0 };
    this.sysexBound = mapping.controls.some((c) => c.status === 0xf0 && c.scriptBinding);
    mixxx.listener = (group, name, value) => this.controlChanged(group, name, value);
  }

  // Runs the script files and calls each prefix's init. Throws when a script
  // does not even load (a syntax error, say).
  start() {
    if (this.running) return;
    this.context = vm.createContext(this.globals());
    for (const s of this.mapping.scripts) {
      vm.runInContext(s.source, this.context, { filename: s.path || s.filename });
    }
    this.running = true;
    for (const s of this.prefixed()) {
      this.call(s.prefix + '.init', this.resolve(s.prefix, 'init'), [this.mapping.controllerId, this.debugging]);
    }
  }

  // Calls each prefix's shutdown, then stops every timer and connection the
  // scripts left behind.
  stop() {
    if (!this.running) return;
    for (const s of this.prefixed()) {
      this.call(s.prefix + '.shutdown', this.resolve(s.prefix, 'shutdown'), []);
    }
    for (const [, t] of this.timerHandles) this.clearTimer(t);
    this.timerHandles.clear();
    this.connections.clear();
    this.running = false;
    this.context = null;
  }

  // One MIDI message from the port (an array or buffer of bytes).
  receive(bytes) {
    if (!this.running || bytes.length === 0) return;
    const data = Array.from(bytes);
    if (data[0] === 0xf0) {
      if (!this.sysexBound) {
        this.counts.sysexIgnored++;
        return;
      }
      this.counts.sysexIn++;
      for (const s of this.prefixed()) {
        const fn = this.resolve(s.prefix, 'incomingData');
        if (typeof fn === 'function') this.call(s.prefix + '.incomingData', fn, [this.sysexArg(data), data.length]);
      }
      return;
    }
    this.counts.shortIn++;
    const status = data[0];
    const midino = data.length > 1 ? data[1] : 0;
    const value = data.length > 2 ? data[2] : 0;
    for (const c of this.mapping.controls) {
      if (!c.scriptBinding || c.status !== status || (c.midino ?? 0) !== midino) continue;
      const fn = this.evaluate(c.key);
      if (typeof fn === 'function') this.call(c.key, fn, [status & 0x0f, midino, value, status, c.group]);
    }
  }

  // ---- What the scripts see ----

  globals() {
    const host = this;
    const engine = {
      getValue(group, name) {
        const v = host.mixxx.get(String(group), String(name));
        if (v === undefined) {
          host.warn(`engine.getValue: unknown control ${group} ${name}, returning 0`);
          return 0;
        }
        return v;
      },
      setValue(group, name, value) {
        if (typeof value !== 'number' || Number.isNaN(value)) {
          host.warn(`engine.setValue: ${group} ${name} is not given a number (${value})`);
          return;
        }
        if (!host.mixxx.has(String(group), String(name))) {
          host.warn(`engine.setValue: unknown control ${group} ${name}`);
          return;
        }
        host.mixxx.set(String(group), String(name), value);
      },
      makeConnection(group, name, callback) {
        return host.connect(String(group), String(name), callback);
      },
      beginTimer(interval, callback, oneShot) {
        return host.beginTimer(interval, callback, Boolean(oneShot));
      },
      stopTimer(id) {
        return host.stopTimer(id);
      },
    };
    const midi = {
      sendSysexMsg(data, length) {
        host.sendSysex(data, length);
      },
      sendShortMsg(status, byte1, byte2) {
        host.counts.shortOut++;
        host.sendOut([status & 0xff, byte1 & 0x7f, byte2 & 0x7f]);
      },
    };
    const say = (...args) => host.log('script: ' + args.map(String).join(' '));
    const console = { log: say, info: say, debug: say, warn: say, error: say };
    return { engine, midi, print: say, console };
  }

  connect(group, name, callback) {
    if (typeof callback !== 'function') {
      this.warn(`engine.makeConnection: no callback function for ${group} ${name}`);
      return undefined;
    }
    if (!this.mixxx.has(group, name)) {
      this.warn(`engine.makeConnection: unknown control ${group} ${name}`);
      return undefined;
    }
    const key = group + '|' + name;
    const host = this;
    const record = { id: this.nextConnectionId++, group, name, callback, connected: true };
    if (!this.connections.has(key)) this.connections.set(key, new Set());
    this.connections.get(key).add(record);
    return {
      get isConnected() {
        return record.connected;
      },
      disconnect() {
        if (!record.connected) return false;
        record.connected = false;
        const set = host.connections.get(key);
        if (set) set.delete(record);
        return true;
      },
      trigger() {
        if (record.connected) host.call('connection callback', callback, [host.mixxx.get(group, name), group, name]);
      },
    };
  }

  controlChanged(group, name, value) {
    const set = this.connections.get(group + '|' + name);
    if (!set || set.size === 0) return;
    for (const record of [...set]) {
      this.defer(() => {
        if (this.running && record.connected) this.call('connection callback', record.callback, [value, group, name]);
      });
    }
  }

  beginTimer(interval, callback, oneShot) {
    let fn = callback;
    if (typeof callback === 'string') {
      fn = () => vm.runInContext(callback, this.context);
    }
    if (typeof fn !== 'function') {
      this.warn('engine.beginTimer: no callback function');
      return 0;
    }
    let ms = Number(interval);
    if (!(ms >= MIN_TIMER_MS)) {
      this.warn(`engine.beginTimer: interval ${interval} ms raised to ${MIN_TIMER_MS} ms`);
      ms = MIN_TIMER_MS;
    }
    const id = this.nextTimerId++;
    const t = { oneShot, handle: null };
    const run = () => {
      if (!this.running) return;
      if (oneShot) this.timerHandles.delete(id);
      this.call('timer callback', fn, []);
    };
    t.handle = oneShot ? this.timers.setTimeout(run, ms) : this.timers.setInterval(run, ms);
    this.timerHandles.set(id, t);
    return id;
  }

  stopTimer(id) {
    const t = this.timerHandles.get(id);
    if (!t) {
      this.warn(`engine.stopTimer: no timer ${id}`);
      return false;
    }
    this.clearTimer(t);
    this.timerHandles.delete(id);
    return true;
  }

  clearTimer(t) {
    if (t.oneShot) {
      this.timers.clearTimeout(t.handle);
    } else {
      this.timers.clearInterval(t.handle);
    }
  }

  sendSysex(data, length) {
    const all = Array.from(data || [], (b) => Number(b) & 0xff);
    const n = typeof length === 'number' && length >= 0 && length < all.length ? length : all.length;
    const bytes = all.slice(0, n);
    const inner = bytes.slice(1, -1);
    if (bytes.length < 2 || bytes[0] !== 0xf0 || bytes[bytes.length - 1] !== 0xf7 || inner.some((b) => b > 0x7f)) {
      this.warn('midi.sendSysexMsg: not one whole SysEx message: ' + hex(bytes));
      return;
    }
    this.counts.sysexOut++;
    this.sendOut(bytes);
  }

  // ---- Helpers ----

  prefixed() {
    return this.mapping.scripts.filter((s) => s.prefix);
  }

  sysexArg(data) {
    if (this.sysexAs === 'array') return data;
    const u8 = Uint8Array.from(data);
    return this.sysexAs === 'uint8array' ? u8 : u8.buffer;
  }

  resolve(prefix, fnName) {
    const obj = this.evaluate(prefix);
    return obj && typeof obj === 'object' ? obj[fnName] : undefined;
  }

  // The value of a dotted name in the scripts' context, or undefined.
  evaluate(name) {
    if (!this.context || !/^[A-Za-z_$][\w$]*(\.[A-Za-z_$][\w$]*)*$/.test(name)) return undefined;
    try {
      return vm.runInContext(name, this.context);
    } catch {
      return undefined;
    }
  }

  call(what, fn, args) {
    if (typeof fn !== 'function') {
      this.warn(`${what} is not a function`);
      return undefined;
    }
    try {
      return fn(...args);
    } catch (e) {
      this.counts.scriptErrors++;
      const text = `${what}: ${e && e.stack ? e.stack.split('\n').slice(0, 3).join(' | ') : e}`;
      this.errors.push({ at: new Date().toISOString(), error: text });
      if (this.errors.length > MAX_ERRORS) this.errors.shift();
      this.log('script error: ' + text);
      return undefined;
    }
  }

  warn(text) {
    this.log('warning: ' + text);
  }

  state() {
    return {
      running: this.running,
      controller: this.mapping.controllerId,
      scripts: this.mapping.scripts.map((s) => s.path || s.filename),
      sysexBound: this.sysexBound,
      timers: this.timerHandles.size,
      connections: [...this.connections.values()].reduce((a, s) => a + s.size, 0),
      counts: { ...this.counts },
      errors: this.errors.slice(),
    };
  }
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');
}

module.exports = { ScriptHost, hex };
