// Bellwick Bridge: the controller script of the "Bellwick Bridge" mapping.
//
// Mixxx's controller scripts cannot reach the network, so the Bellwick Playback
// Bridge talks to Mixxx as a MIDI controller over a virtual loopback port. Every
// message in either direction is one SysEx frame:
//
//   F0 7D 42 57 01 <opcode> <payload, 7-bit bytes> F7
//
// Opcodes 0x01-0x3F are commands from the Bridge; 0x40-0x7E are state from this
// script. A loopback port echoes every message back to its sender, so each side
// drops the frames in its own opcode range.
//
// What the script does:
// - at start it sends a hello (mapping version and deck count), then every deck;
// - a deck whose controls change is sent within 100 ms;
// - every 500 ms it sends every deck and a tick frame (Auto DJ state), whether
//   or not the Bridge listens; this refresh is also the Bridge's sign of life;
// - it carries out the Bridge's commands: hello, state request, play, pause, cue,
//   eject, key lock and tempo, on decks 1 to the deck count only.
//
// Commands reach incomingData only through the status 0xF0 control in
// Bellwick-Bridge.midi.xml.

var BellwickBridge = {};

// ---- Frame bytes ----
BellwickBridge.SYSEX_START = 0xF0;
BellwickBridge.MANUFACTURER = 0x7D;
BellwickBridge.SIGNATURE = [0x42, 0x57]; // the letters B and W
BellwickBridge.PROTOCOL = 0x01;
BellwickBridge.SYSEX_END = 0xF7;

// ---- Commands from the Bridge ----
BellwickBridge.OP_HELLO = 0x01;
BellwickBridge.OP_PLAY = 0x02;
BellwickBridge.OP_PAUSE = 0x03;
BellwickBridge.OP_CUE = 0x04;
BellwickBridge.OP_EJECT = 0x05;
BellwickBridge.OP_SPEED = 0x06;
BellwickBridge.OP_KEYLOCK = 0x07;
BellwickBridge.OP_STATE_REQ = 0x08;

// ---- State from Mixxx ----
BellwickBridge.OP_MIXXX_HELLO = 0x40;
BellwickBridge.OP_MIXXX_DECK = 0x41;
BellwickBridge.OP_MIXXX_TICK = 0x42;

// ---- Deck frame flags and global flags ----
BellwickBridge.FLAG_LOADED = 0x01;
BellwickBridge.FLAG_PLAYING = 0x02;
BellwickBridge.FLAG_ONAIR = 0x04;
BellwickBridge.FLAG_MUTED = 0x08;
BellwickBridge.FLAG_KEYLOCK = 0x10;
BellwickBridge.FLAG_PFL = 0x20;      // headphone cue
BellwickBridge.FLAG_EXTERNAL = 0x40; // vinyl control or passthrough drives the deck
BellwickBridge.GLOBAL_AUTODJ = 0x01;

BellwickBridge.VERSION_MAJOR = 1;
BellwickBridge.VERSION_MINOR = 0;
BellwickBridge.TICK_MS = 100;
BellwickBridge.FULL_EVERY = 5;

// ---- State ----
BellwickBridge.deckCount = 2;
BellwickBridge.dirty = {};       // deck number -> true when its state must go out
BellwickBridge.connections = []; // control watch connections
BellwickBridge.timer = 0;
BellwickBridge.tickCount = 0;

// ---- Lifecycle ----

// Runs in this order so that a failure part-way shows from outside: a hello with
// no deck frames after it means init failed.
BellwickBridge.init = function (id, debugging) {
    var B = BellwickBridge;
    B.sendHello();
    B.deckCount = B.detectDeckCount();
    B.tickCount = 0;
    B.timer = engine.beginTimer(B.TICK_MS, B.tick);
    B.watchAll();
    B.sendAllDecks();
};

BellwickBridge.shutdown = function () {
    var B = BellwickBridge;
    if (B.timer) {
        engine.stopTimer(B.timer);
        B.timer = 0;
    }
    for (var i = 0; i < B.connections.length; i++) {
        try {
            B.connections[i].disconnect();
        } catch (e) {
            // already gone
        }
    }
    B.connections = [];
};

// The number of decks Mixxx runs (2 to 4). The control moved from [Master] to
// [App] between Mixxx versions, so both are tried.
BellwickBridge.detectDeckCount = function () {
    var groups = ["[App]", "[Master]"];
    for (var i = 0; i < groups.length; i++) {
        var v;
        try {
            v = engine.getValue(groups[i], "num_decks");
        } catch (e) {
            continue;
        }
        if (typeof v === "number" && !isNaN(v) && v >= 2) {
            return Math.min(4, BellwickBridge.nearest(v));
        }
    }
    return 2;
};

// ---- Watching controls ----

// Connects to a control so that a change marks the deck dirty (deck 0: every
// deck). A control this Mixxx version lacks is skipped; the periodic full
// refresh still carries its value.
BellwickBridge.watch = function (group, key, deck) {
    var B = BellwickBridge;
    var conn;
    try {
        conn = engine.makeConnection(group, key, function () {
            if (deck === 0) {
                for (var n = 1; n <= B.deckCount; n++) {
                    B.dirty[n] = true;
                }
            } else {
                B.dirty[deck] = true;
            }
        });
    } catch (e) {
        conn = undefined;
    }
    if (conn) {
        B.connections.push(conn);
    }
};

BellwickBridge.DECK_KEYS = ["play", "track_loaded", "keylock", "pfl", "mute", "volume", "rate", "rate_dir",
    "rateRange", "orientation", "duration", "vinylcontrol_enabled", "passthrough"];

BellwickBridge.watchAll = function () {
    var B = BellwickBridge;
    for (var n = 1; n <= B.deckCount; n++) {
        for (var k = 0; k < B.DECK_KEYS.length; k++) {
            B.watch(B.group(n), B.DECK_KEYS[k], n);
        }
    }
    B.watch("[Master]", "crossfader", 0);
};

// ---- The timer ----

// Every 100 ms: each dirty deck goes out; every 5th time, every deck and the tick
// frame instead.
BellwickBridge.tick = function () {
    var B = BellwickBridge;
    B.tickCount++;
    if (B.tickCount % B.FULL_EVERY === 0) {
        B.sendAllDecks();
        B.sendTick();
        return;
    }
    for (var n = 1; n <= B.deckCount; n++) {
        if (B.dirty[n]) {
            B.dirty[n] = false;
            B.sendDeck(n);
        }
    }
};

// ---- Commands from the Bridge ----

// Every SysEx message Mixxx receives on the port. Foreign or damaged frames and
// this script's own echoed frames are dropped.
BellwickBridge.incomingData = function (data, length) {
    var B = BellwickBridge;
    var bytes = B.bytesOf(data, length);
    var n = bytes.length;
    if (n < 7) {
        return;
    }
    if (bytes[0] !== B.SYSEX_START || bytes[1] !== B.MANUFACTURER ||
        bytes[2] !== B.SIGNATURE[0] || bytes[3] !== B.SIGNATURE[1] || bytes[n - 1] !== B.SYSEX_END) {
        return;
    }
    if (bytes[4] !== B.PROTOCOL) {
        return;
    }
    var op = bytes[5];
    if (op >= 0x40) {
        return; // our own state, echoed by the loopback port
    }
    var payload = bytes.slice(6, n - 1);
    switch (op) {
    case B.OP_HELLO:
        B.sendHello();
        B.sendAllDecks();
        B.sendTick();
        break;
    case B.OP_STATE_REQ:
        B.sendAllDecks();
        B.sendTick();
        break;
    case B.OP_PLAY:
        B.withDeck(payload, function (group) {
            engine.setValue(group, "play", 1);
        });
        break;
    case B.OP_PAUSE:
        B.withDeck(payload, function (group) {
            engine.setValue(group, "play", 0);
        });
        break;
    case B.OP_CUE:
        B.withDeck(payload, function (group) {
            engine.setValue(group, "cue_gotoandstop", 1);
        });
        break;
    case B.OP_EJECT:
        B.withDeck(payload, function (group) {
            engine.setValue(group, "play", 0);
            engine.setValue(group, "eject", 1);
            engine.setValue(group, "eject", 0);
        });
        break;
    case B.OP_KEYLOCK:
        B.withDeck(payload, function (group) {
            engine.setValue(group, "keylock", payload.length > 1 && payload[1] !== 0 ? 1 : 0);
        });
        break;
    case B.OP_SPEED:
        if (payload.length < 4) {
            return; // a tempo command without its tempo
        }
        B.withDeck(payload, function (group, deck) {
            B.setSpeed(deck, B.getSigned14(payload[1], payload[2], payload[3]) / 100);
        });
        break;
    default:
        break;
    }
};

// The message as a plain array of at most length bytes, whatever form Mixxx
// hands it in (an array, a typed array or an ArrayBuffer).
BellwickBridge.bytesOf = function (data, length) {
    if (data === null || data === undefined) {
        return [];
    }
    if (typeof data.length !== "number" && typeof data.byteLength === "number") {
        data = new Uint8Array(data);
    }
    var n = typeof data.length === "number" ? data.length : 0;
    if (typeof length === "number" && length >= 0 && length < n) {
        n = length;
    }
    var out = [];
    for (var i = 0; i < n; i++) {
        out.push(data[i] & 0xFF);
    }
    return out;
};

// Applies a command to the deck named by the payload's first byte, when that is
// a deck this script reports, and sends the deck's new state on the next tick.
BellwickBridge.withDeck = function (payload, action) {
    var B = BellwickBridge;
    var deck = payload.length > 0 ? payload[0] : 0;
    if (deck < 1 || deck > B.deckCount) {
        return;
    }
    action(B.group(deck), deck);
    B.dirty[deck] = true;
};

// Sets the deck's tempo change in percent through its pitch fader, using the
// deck's own range and fader direction.
BellwickBridge.setSpeed = function (deck, percent) {
    var B = BellwickBridge;
    var group = B.group(deck);
    var range = B.gv(group, "rateRange", 0.08);
    if (range <= 0) {
        range = 0.08;
    }
    var dir = B.gv(group, "rate_dir", 1);
    if (dir !== 1 && dir !== -1) {
        dir = 1;
    }
    var rate = (percent / 100) / (range * dir);
    engine.setValue(group, "rate", B.clamp(rate, -1, 1));
};

// ---- State to the Bridge ----

BellwickBridge.sendDeck = function (n) {
    var B = BellwickBridge;
    var g = B.group(n);
    var loaded = B.gv(g, "track_loaded", 0) !== 0;
    var playing = B.gv(g, "play", 0) !== 0;
    var muted = B.gv(g, "mute", 0) !== 0;
    var keylock = B.gv(g, "keylock", 0) !== 0;
    var pfl = B.gv(g, "pfl", 0) !== 0;
    var external = B.gv(g, "vinylcontrol_enabled", 0) !== 0 || B.gv(g, "passthrough", 0) !== 0;
    var volume = B.gv(g, "volume", 0);

    var duration = B.gv(g, "duration", 0);
    if (duration < 0) {
        duration = 0;
    }
    var fraction = B.gv(g, "playposition", 0);
    if (fraction < 0) {
        fraction = 0;
    }
    var position = fraction * duration;

    var range = B.gv(g, "rateRange", 0.08);
    if (range <= 0) {
        range = 0.08;
    }
    var dir = B.gv(g, "rate_dir", 1);
    if (dir !== 1 && dir !== -1) {
        dir = 1;
    }
    var speed = B.gv(g, "rate", 0) * range * dir * 100;

    // The track's own tempo, which does not move with the pitch fader.
    var bpm = B.gv(g, "file_bpm", 0);
    if (bpm <= 0) {
        bpm = B.gv(g, "bpm", 0);
    }
    if (bpm < 0) {
        bpm = 0;
    }

    var flags = 0;
    if (loaded) {
        flags |= B.FLAG_LOADED;
    }
    if (playing) {
        flags |= B.FLAG_PLAYING;
    }
    if (loaded && B.isOnAir(g, volume, muted)) {
        flags |= B.FLAG_ONAIR; // an open channel on an empty deck is not on air
    }
    if (muted) {
        flags |= B.FLAG_MUTED;
    }
    if (keylock) {
        flags |= B.FLAG_KEYLOCK;
    }
    if (pfl) {
        flags |= B.FLAG_PFL;
    }
    if (external) {
        flags |= B.FLAG_EXTERNAL;
    }

    var payload = [n, flags, B.nearest(B.clamp(volume, 0, 1) * 127)]
        .concat(B.signed14(B.nearest(speed * 100)))
        .concat(B.put21(B.nearest(position * 10)))
        .concat(B.put21(B.nearest(duration * 10)))
        .concat(B.put14(B.nearest(range * 100 * 100)))
        .concat(B.put14(B.nearest(bpm * 10)));
    B.sendFrame(B.OP_MIXXX_DECK, payload);
};

// Whether the channel is heard in the main mix: not muted, fader up, and the
// crossfader open on its side (a centre channel ignores the crossfader).
BellwickBridge.isOnAir = function (group, volume, muted) {
    var B = BellwickBridge;
    if (muted || volume <= 0.01) {
        return false;
    }
    var orientation = B.gv(group, "orientation", 1);
    if (orientation !== 0 && orientation !== 2) {
        return true; // centre
    }
    var xf = B.gv("[Master]", "crossfader", 0);
    var gain = orientation === 0 ? (1 - xf) / 2 : (1 + xf) / 2;
    return gain > 0.02;
};

BellwickBridge.sendHello = function () {
    var B = BellwickBridge;
    B.sendFrame(B.OP_MIXXX_HELLO, [B.VERSION_MAJOR, B.VERSION_MINOR, B.deckCount]);
};

BellwickBridge.sendTick = function () {
    var B = BellwickBridge;
    var flags = B.gv("[AutoDJ]", "enabled", 0) !== 0 ? B.GLOBAL_AUTODJ : 0;
    B.sendFrame(B.OP_MIXXX_TICK, [flags]);
};

BellwickBridge.sendAllDecks = function () {
    var B = BellwickBridge;
    for (var n = 1; n <= B.deckCount; n++) {
        B.dirty[n] = false;
        B.sendDeck(n);
    }
};

BellwickBridge.sendFrame = function (op, payload) {
    var B = BellwickBridge;
    var msg = [B.SYSEX_START, B.MANUFACTURER, B.SIGNATURE[0], B.SIGNATURE[1], B.PROTOCOL, op & 0x7F];
    for (var i = 0; i < payload.length; i++) {
        msg.push(payload[i] & 0x7F);
    }
    msg.push(B.SYSEX_END);
    midi.sendSysexMsg(msg, msg.length);
};

// ---- Helpers ----

BellwickBridge.group = function (n) {
    return "[Channel" + n + "]";
};

// A control's value, or def when the read fails or gives no number. Every read
// inside the timer goes through here: an uncaught failure there would stop every
// later frame.
BellwickBridge.gv = function (group, key, def) {
    var v;
    try {
        v = engine.getValue(group, key);
    } catch (e) {
        return def;
    }
    if (typeof v !== "number" || isNaN(v)) {
        return def;
    }
    return v;
};

BellwickBridge.clamp = function (x, lo, hi) {
    if (isNaN(x)) {
        return lo;
    }
    return x < lo ? lo : x > hi ? hi : x;
};

// x rounded to the nearest integer, halves going up (towards positive infinity).
BellwickBridge.nearest = function (x) {
    return Math.floor(x + 0.5);
};

// v as two 7-bit bytes, high first; below 0 or not a number gives 0, above
// 0x3FFF gives 0x3FFF.
BellwickBridge.put14 = function (v) {
    if (!(v >= 0)) {
        v = 0;
    }
    if (v > 0x3FFF) {
        v = 0x3FFF;
    }
    return [(v >> 7) & 0x7F, v & 0x7F];
};

// The same in three bytes, up to 0x1FFFFF.
BellwickBridge.put21 = function (v) {
    if (!(v >= 0)) {
        v = 0;
    }
    if (v > 0x1FFFFF) {
        v = 0x1FFFFF;
    }
    return [(v >> 14) & 0x7F, (v >> 7) & 0x7F, v & 0x7F];
};

// A sign byte (1 for negative) followed by put14 of the magnitude.
BellwickBridge.signed14 = function (v) {
    var negative = v < 0;
    return [negative ? 1 : 0].concat(BellwickBridge.put14(negative ? -v : v));
};

BellwickBridge.getSigned14 = function (sign, hi, lo) {
    var v = ((hi & 0x7F) << 7) | (lo & 0x7F);
    return (sign & 1) ? -v : v;
};
