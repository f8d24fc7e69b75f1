'use strict';
// A simulated Mixxx: its controls (named as Mixxx names them, in groups such as
// [Channel1], [Master], [App], [AutoDJ]) over decks that play in real time.
//
// Controls hold numbers. Some act when set, as Mixxx's do: "play" starts a loaded
// deck, "cue_gotoandstop" returns to the cue point and stops, "eject" unloads a
// stopped deck, "LoadSelectedTrack" loads the track selected in the library,
// "playposition" seeks, "end" jumps to the end. Read-only controls
// ("track_loaded", "duration", "file_bpm", "bpm", "num_decks") ignore sets from
// scripts. Every change of a control's value is reported to the change listener.
//
// Time: sync() moves every playing deck on by the wall time since the last sync
// times the speed factor and the deck's own tempo; a deck that reaches its end
// stops there. With speed 0 decks move only through advance(ms).

const DEFAULT_RANGE = 0.08;

class Mixxx {
  // decks: 1 to 4; speed: wall-time factor (0: only advance() moves decks);
  // rateDir: the pitch faders' direction (1 or -1); library: known tracks
  // [{id, path, title, artist, duration, bpm}]; now: a clock in milliseconds.
  constructor({ decks = 4, speed = 1, rateDir = 1, library = [], now = () => performance.now() } = {}) {
    this.deckCount = decks;
    this.speed = speed;
    this.now = now;
    this.library = library.slice();
    this.selectedId = library.length > 0 ? String(library[0].id) : '';
    this.controls = new Map(); // "group|name" -> {value, readOnly, onSet}
    this.listener = null; // (group, name, value) on every change
    this.lastSync = now();
    this.decks = {}; // n -> {track, positionSec, cueSec}

    this.define('[Master]', 'crossfader', 0, { onSet: (v) => clamp(v, -1, 1) });
    this.define('[Master]', 'num_decks', decks, { readOnly: true });
    this.define('[App]', 'num_decks', decks, { readOnly: true });
    this.define('[AutoDJ]', 'enabled', 0, { onSet: bool });
    for (let n = 1; n <= decks; n++) this.defineDeck(n, rateDir);
  }

  // ---- Controls ----

  // onSet(value) gives the value to store (undefined: nothing stored); after()
  // runs once a set has been stored.
  define(group, name, value, { readOnly = false, onSet = null, after = null } = {}) {
    this.controls.set(group + '|' + name, { value, readOnly, onSet, after });
  }

  has(group, name) {
    return this.controls.has(group + '|' + name);
  }

  // The control's value (decks brought up to now first), or undefined when Mixxx
  // has no such control.
  get(group, name) {
    this.sync();
    const c = this.controls.get(group + '|' + name);
    return c ? c.value : undefined;
  }

  // Sets a control as a script or a skin would: read-only controls refuse, and
  // controls that act do so. Returns false when there is no such control or it
  // refused the value.
  set(group, name, value, { byHand = false } = {}) {
    this.sync();
    const c = this.controls.get(group + '|' + name);
    if (!c || typeof value !== 'number' || Number.isNaN(value)) return false;
    if (c.readOnly && !byHand) return false;
    const v = c.onSet ? c.onSet(value) : value;
    if (v === undefined) return true; // acted, nothing stored
    this.store(group, name, v);
    if (c.after) c.after();
    return true;
  }

  // Stores a value and reports the change.
  store(group, name, value) {
    const c = this.controls.get(group + '|' + name);
    if (!c || c.value === value) return;
    c.value = value;
    if (this.listener) this.listener(group, name, value);
  }

  // ---- Decks ----

  defineDeck(n, rateDir) {
    const g = group(n);
    this.decks[n] = { track: null, positionSec: 0, cueSec: 0 };
    const deck = this.decks[n];
    this.define(g, 'track_loaded', 0, { readOnly: true });
    this.define(g, 'duration', 0, { readOnly: true });
    this.define(g, 'file_bpm', 0, { readOnly: true });
    this.define(g, 'bpm', 0, { readOnly: true });
    this.define(g, 'playposition', 0, {
      onSet: (v) => {
        if (!deck.track) return 0;
        this.seek(n, clamp(v, 0, 1) * deck.track.duration);
        return undefined;
      },
    });
    this.define(g, 'play', 0, {
      onSet: (v) => {
        if (!v) return 0;
        // An empty deck, or one standing at its end, does not start.
        if (!deck.track || deck.positionSec >= deck.track.duration) return 0;
        return 1;
      },
    });
    this.define(g, 'cue_gotoandstop', 0, {
      onSet: (v) => {
        if (v && deck.track) {
          this.store(g, 'play', 0);
          this.seek(n, deck.cueSec);
        }
        return 0;
      },
    });
    this.define(g, 'eject', 0, {
      onSet: (v) => {
        // Mixxx does not eject a playing deck.
        if (v && this.get(g, 'play') === 0) this.unload(n);
        return v ? 1 : 0;
      },
    });
    this.define(g, 'LoadSelectedTrack', 0, {
      onSet: (v) => {
        if (v && this.get(g, 'play') === 0) {
          const t = this.library.find((x) => String(x.id) === this.selectedId);
          if (t) this.load(n, t);
        }
        return v ? 1 : 0;
      },
    });
    this.define(g, 'end', 0, {
      onSet: (v) => {
        if (v && deck.track) this.seek(n, deck.track.duration);
        return 0;
      },
    });
    this.define(g, 'volume', 1, { onSet: (v) => clamp(v, 0, 1) });
    const bpmFollows = { after: () => this.updateBpm(n) };
    this.define(g, 'rate', 0, { onSet: (v) => clamp(v, -1, 1), ...bpmFollows });
    this.define(g, 'rate_dir', rateDir === -1 ? -1 : 1, { onSet: (v) => (v < 0 ? -1 : 1), ...bpmFollows });
    this.define(g, 'rateRange', DEFAULT_RANGE, { onSet: (v) => (v > 0 ? v : DEFAULT_RANGE), ...bpmFollows });
    // Decks 1 and 3 on the crossfader's left, 2 and 4 on its right.
    this.define(g, 'orientation', n % 2 === 1 ? 0 : 2, { onSet: (v) => clamp(Math.round(v), 0, 2) });
    for (const k of ['keylock', 'pfl', 'mute', 'vinylcontrol_enabled', 'passthrough']) {
      this.define(g, k, 0, { onSet: bool });
    }
  }

  // The deck's tempo change as a factor of the track's own speed.
  tempoFactor(n) {
    const g = group(n);
    const c = (k) => this.controls.get(g + '|' + k).value;
    return 1 + c('rate') * c('rateRange') * c('rate_dir');
  }

  // The deck's tempo change in percent.
  speedPercent(n) {
    return (this.tempoFactor(n) - 1) * 100;
  }

  // Sets the pitch fader so that the deck plays at percent (clamped to its range).
  setSpeedPercent(n, percent) {
    const g = group(n);
    const range = this.controls.get(g + '|rateRange').value;
    const dir = this.controls.get(g + '|rate_dir').value;
    this.set(g, 'rate', percent / 100 / (range * dir));
  }

  updateBpm(n) {
    const deck = this.decks[n];
    const bpm = deck.track ? deck.track.bpm * this.tempoFactor(n) : 0;
    this.store(group(n), 'bpm', bpm);
  }

  // Puts a track on the deck (stopped, at its start).
  load(n, track) {
    const g = group(n);
    const deck = this.decks[n];
    this.store(g, 'play', 0);
    deck.track = {
      id: track.id === undefined ? '' : String(track.id),
      path: track.path || '',
      title: track.title || '',
      artist: track.artist || '',
      duration: Math.max(0, Number(track.duration) || 0),
      bpm: Math.max(0, Number(track.bpm) || 0),
    };
    deck.positionSec = 0;
    deck.cueSec = 0;
    this.store(g, 'duration', deck.track.duration);
    this.store(g, 'file_bpm', deck.track.bpm);
    this.store(g, 'playposition', 0);
    this.store(g, 'track_loaded', 1);
    this.updateBpm(n);
  }

  unload(n) {
    const g = group(n);
    const deck = this.decks[n];
    this.store(g, 'play', 0);
    deck.track = null;
    deck.positionSec = 0;
    this.store(g, 'track_loaded', 0);
    this.store(g, 'duration', 0);
    this.store(g, 'file_bpm', 0);
    this.store(g, 'playposition', 0);
    this.updateBpm(n);
  }

  // Moves the playhead; a playing deck put at its end stops there.
  seek(n, sec) {
    const deck = this.decks[n];
    if (!deck.track) return;
    deck.positionSec = clamp(sec, 0, deck.track.duration);
    this.afterMove(n);
  }

  afterMove(n) {
    const g = group(n);
    const deck = this.decks[n];
    const d = deck.track.duration;
    if (deck.positionSec >= d) {
      deck.positionSec = d;
      this.store(g, 'play', 0);
    }
    this.store(g, 'playposition', d > 0 ? deck.positionSec / d : 0);
  }

  // Brings every playing deck up to the clock.
  sync() {
    const t = this.now();
    const dt = t - this.lastSync;
    this.lastSync = t;
    if (this.speed > 0 && dt > 0) this.move(dt * this.speed);
  }

  // Moves every playing deck on by ms of its own playing time (at its tempo).
  advance(ms) {
    this.sync();
    if (ms > 0) this.move(ms);
  }

  move(ms) {
    for (let n = 1; n <= this.deckCount; n++) {
      const deck = this.decks[n];
      if (!deck.track || this.controls.get(group(n) + '|play').value === 0) continue;
      deck.positionSec += (ms / 1000) * Math.max(0, this.tempoFactor(n));
      this.afterMove(n);
    }
  }

  // ---- Library ----

  select(id) {
    const t = this.library.find((x) => String(x.id) === String(id));
    if (!t) return false;
    this.selectedId = String(t.id);
    return true;
  }

  findTrack(id) {
    return this.library.find((x) => String(x.id) === String(id));
  }

  // ---- Observing ----

  deckState(n) {
    this.sync();
    const g = group(n);
    const v = (k) => this.controls.get(g + '|' + k).value;
    const deck = this.decks[n];
    return {
      deck: n,
      track: deck.track ? { ...deck.track } : null,
      positionSec: round3(deck.positionSec),
      speedPercent: round3(this.speedPercent(n)),
      controls: Object.fromEntries(
        [...this.controls.entries()]
          .filter(([k]) => k.startsWith(g + '|'))
          .map(([k, c]) => [k.slice(g.length + 1), round6(c.value)]),
      ),
      playing: v('play') !== 0,
    };
  }

  state() {
    const v = (g, k) => this.get(g, k);
    const decks = [];
    for (let n = 1; n <= this.deckCount; n++) decks.push(this.deckState(n));
    return {
      crossfader: v('[Master]', 'crossfader'),
      autoDJ: v('[AutoDJ]', 'enabled') !== 0,
      speed: this.speed,
      selected: this.selectedId,
      library: this.library.length,
      decks,
    };
  }
}

function group(n) {
  return '[Channel' + n + ']';
}

function clamp(v, lo, hi) {
  if (Number.isNaN(v)) return lo;
  return v < lo ? lo : v > hi ? hi : v;
}

function bool(v) {
  return v ? 1 : 0;
}

function round3(x) {
  return Math.round(x * 1000) / 1000;
}

function round6(x) {
  return typeof x === 'number' ? Math.round(x * 1e6) / 1e6 : x;
}

module.exports = { Mixxx, group, DEFAULT_RANGE };
