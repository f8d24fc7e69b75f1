'use strict';
// Socket cables: a virtual MIDI loopback cable is the Unix stream socket
// NAME.sock in a folder (the one named by BELLWICK_MIDI_CABLES). On the socket
// each MIDI message is a 2-byte big-endian length followed by the message: one
// short message of 1 to 3 bytes, or one whole SysEx message F0 ... F7. A cable
// delivers every message any connected end sends to every connected end, the
// sender included (the echo of a loopback cable), and never waits for a slow end:
// a message for an end whose buffer is full is dropped for that end alone.
//
// CableEnd attaches to such a cable as a client, or, when asked to and nobody
// serves the cable yet, serves it itself (the stand-in then is one end, and other
// programs connect as further ends).
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { EventEmitter } = require('node:events');

const MAX_BUFFERED = 256 * 1024; // bytes queued for one end before its messages are dropped
const RETRY_MS = 500;

// True for one whole MIDI message as the cable carries it.
function validMessage(m) {
  if (m.length === 0) return false;
  if (m[0] === 0xf0) {
    if (m.length < 2 || m[m.length - 1] !== 0xf7) return false;
    for (let i = 1; i < m.length - 1; i++) if (m[i] > 0x7f) return false;
    return true;
  }
  if (m.length > 3 || m[0] < 0x80 || m[0] === 0xf7) return false;
  for (let i = 1; i < m.length; i++) if (m[i] > 0x7f) return false;
  return true;
}

function frame(bytes) {
  const b = Buffer.alloc(2 + bytes.length);
  b.writeUInt16BE(bytes.length, 0);
  Buffer.from(bytes).copy(b, 2);
  return b;
}

// Splits a byte stream into messages. push() returns the complete messages so
// far; a zero length means the stream is not this framing (broken: true).
class Reader {
  constructor() {
    this.buf = Buffer.alloc(0);
    this.broken = false;
  }

  push(chunk) {
    const out = [];
    if (this.broken) return out;
    this.buf = this.buf.length === 0 ? chunk : Buffer.concat([this.buf, chunk]);
    while (this.buf.length >= 2) {
      const n = this.buf.readUInt16BE(0);
      if (n === 0) {
        this.broken = true;
        this.buf = Buffer.alloc(0);
        break;
      }
      if (this.buf.length < 2 + n) break;
      out.push(this.buf.subarray(2, 2 + n));
      this.buf = this.buf.subarray(2 + n);
    }
    return out;
  }
}

class CableEnd extends EventEmitter {
  // dir: the cables folder; name: the cable; serve: serve the cable when nobody
  // does; log(text): diagnostics. Events: 'message' (Buffer), 'up', 'down'.
  constructor({ dir, name, serve = false, log = () => {} }) {
    super();
    this.dir = dir;
    this.name = name;
    this.path = path.join(dir, name + '.sock');
    this.serve = serve;
    this.log = log;
    this.mode = 'waiting'; // 'waiting', 'client' or 'serving'
    this.socket = null;
    this.server = null;
    this.peers = new Set();
    this.closed = false;
    this.retry = null;
    this.waitingLogged = false;
    this.counts = { sent: 0, received: 0, dropped: 0, invalid: 0 };
  }

  open() {
    this.attach();
  }

  // Puts one MIDI message on the cable.
  send(bytes) {
    if (!validMessage(bytes)) {
      this.counts.invalid++;
      return false;
    }
    if (this.mode === 'client' && this.socket) {
      this.counts.sent++;
      this.socket.write(frame(bytes));
      return true;
    }
    if (this.mode === 'serving') {
      this.counts.sent++;
      this.relay(Buffer.from(bytes));
      return true;
    }
    this.counts.dropped++;
    return false;
  }

  close() {
    this.closed = true;
    clearTimeout(this.retry);
    if (this.socket) this.socket.destroy();
    for (const p of this.peers) p.destroy();
    this.peers.clear();
    if (this.server) {
      this.server.close();
      try {
        fs.unlinkSync(this.path);
      } catch {
        // already gone
      }
    }
  }

  state() {
    return { name: this.name, path: this.path, mode: this.mode, peers: this.peers.size, counts: { ...this.counts } };
  }

  // ---- Client ----

  attach() {
    if (this.closed) return;
    const sock = net.createConnection(this.path);
    const reader = new Reader();
    sock.on('connect', () => {
      this.socket = sock;
      this.mode = 'client';
      this.waitingLogged = false;
      this.log(`cable ${this.name}: connected to ${this.path}`);
      this.emit('up');
    });
    sock.on('data', (chunk) => {
      for (const m of reader.push(chunk)) this.deliver(m);
      if (reader.broken) {
        this.log(`cable ${this.name}: the cable sent a zero length; closing`);
        sock.destroy();
      }
    });
    sock.on('error', (err) => {
      if (this.socket !== sock) this.notConnected(err);
    });
    sock.on('close', () => {
      if (this.socket !== sock) return;
      this.socket = null;
      this.mode = 'waiting';
      this.log(`cable ${this.name}: disconnected`);
      this.emit('down');
      this.later();
    });
  }

  notConnected(err) {
    const missing = err.code === 'ENOENT' || err.code === 'ECONNREFUSED';
    if (this.serve && missing) {
      this.startServing(err.code === 'ECONNREFUSED');
      return;
    }
    if (!this.waitingLogged) {
      this.log(`cable ${this.name}: waiting for ${this.path} (${err.code || err.message})`);
      this.waitingLogged = true;
    }
    this.later();
  }

  later() {
    if (this.closed) return;
    clearTimeout(this.retry);
    this.retry = setTimeout(() => this.attach(), RETRY_MS);
  }

  // ---- Serving ----

  startServing(stale) {
    if (stale) {
      // A socket file nobody listens on is left over from a program that ended.
      try {
        if (fs.lstatSync(this.path).isSocket()) fs.unlinkSync(this.path);
      } catch {
        // gone meanwhile
      }
    }
    const server = net.createServer((peer) => this.accept(peer));
    server.on('error', (err) => {
      this.log(`cable ${this.name}: cannot serve ${this.path}: ${err.message}`);
      this.server = null;
      this.mode = 'waiting';
      this.later();
    });
    server.listen(this.path, () => {
      this.server = server;
      this.mode = 'serving';
      this.log(`cable ${this.name}: serving ${this.path}`);
      this.emit('up');
    });
  }

  accept(peer) {
    const reader = new Reader();
    this.peers.add(peer);
    peer.on('data', (chunk) => {
      for (const m of reader.push(chunk)) {
        if (validMessage(m)) {
          this.relay(Buffer.from(m));
        } else {
          this.counts.invalid++;
        }
      }
      if (reader.broken) peer.destroy();
    });
    peer.on('error', () => {});
    peer.on('close', () => this.peers.delete(peer));
  }

  // Every end hears every message, the sender included; this end too, as a
  // queued event (never inside the call that sent it).
  relay(msg) {
    const framed = frame(msg);
    for (const p of this.peers) {
      if (p.writableLength > MAX_BUFFERED) {
        this.counts.dropped++;
        continue;
      }
      p.write(framed);
    }
    setImmediate(() => this.deliver(msg));
  }

  deliver(msg) {
    if (!validMessage(msg)) {
      this.counts.invalid++;
      return;
    }
    this.counts.received++;
    this.emit('message', Buffer.from(msg));
  }
}

module.exports = { CableEnd, Reader, frame, validMessage };
