#!/usr/bin/env node
'use strict';
// mixxx-standin: plays Mixxx's part for the Bridge's Mixxx mode on a machine with
// no Mixxx and no MIDI. It runs the project's own controller mapping
// (src/adapters/mixxx/mapping) in a host that provides Mixxx's controller
// scripting interface over simulated decks playing in real time, attaches to a
// socket cable, and takes the DJ's hands on a control port (/standin/...).
//
//   node tools/mixxx_standin/mixxx-standin.js [--cables DIR] [--cable NAME] [--serve]
//        [--control-port N] [--decks N] [--speed X] [--rate-dir 1|-1]
//        [--mapping-dir DIR] [--library FILE] [-v]
const { Standin, readLibrary, DEFAULT_MAPPING_DIR } = require('./lib/standin');

const USAGE = `usage: mixxx-standin [--cables DIR] [--cable NAME] [--serve] [--control-port N]
                     [--decks N] [--speed X] [--rate-dir 1|-1] [--mapping-dir DIR]
                     [--library FILE] [-v]

  --cables DIR       the socket cables folder (default: $BELLWICK_MIDI_CABLES)
  --cable NAME       the cable, DIR/NAME.sock (default: Bellwick)
  --serve            serve the cable when nobody does yet (otherwise wait for it)
  --control-port N   the DJ's hands on http://127.0.0.1:N/standin/... (default 8090; 0: any)
  --decks N          decks Mixxx runs, 2 to 4 (default 4)
  --speed X          how fast decks play against the wall clock (default 1; 0: only /standin/advance)
  --rate-dir D       pitch fader direction, 1 or -1 (default 1)
  --mapping-dir DIR  folder of Bellwick-Bridge.midi.xml and its script (default: the source tree's)
  --library FILE     JSON array of tracks {id, path, title, artist, duration, bpm} for load?id=
  -v                 log every MIDI message in hex
`;

function parseArgs(argv) {
  const o = {
    cables: process.env.BELLWICK_MIDI_CABLES || '',
    cable: 'Bellwick',
    serve: false,
    controlPort: 8090,
    decks: 4,
    speed: 1,
    rateDir: 1,
    mappingDir: DEFAULT_MAPPING_DIR,
    libraryFile: '',
    verbose: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    const number = (lo, hi) => {
      const v = Number(value());
      if (!Number.isFinite(v) || v < lo || v > hi) throw new Error(`${a} must be from ${lo} to ${hi}`);
      return v;
    };
    switch (a) {
      case '--cables': o.cables = value(); break;
      case '--cable': o.cable = value(); break;
      case '--serve': o.serve = true; break;
      case '--control-port': o.controlPort = number(0, 65535); break;
      case '--decks': o.decks = Math.round(number(2, 4)); break;
      case '--speed': o.speed = number(0, 1000); break;
      case '--rate-dir': o.rateDir = number(-1, 1) < 0 ? -1 : 1; break;
      case '--mapping-dir': o.mappingDir = value(); break;
      case '--library': o.libraryFile = value(); break;
      case '-v': case '--verbose': o.verbose = true; break;
      case '-h': case '--help': process.stdout.write(USAGE); process.exit(0); break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  if (!o.cables) throw new Error('no cables folder: give --cables DIR or set BELLWICK_MIDI_CABLES');
  if (!/^[^/\\]+$/.test(o.cable)) throw new Error('--cable must be a plain name');
  return o;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
    opts.library = opts.libraryFile ? readLibrary(opts.libraryFile) : [];
  } catch (e) {
    process.stderr.write(`mixxx-standin: ${e.message}\n${USAGE}`);
    process.exit(2);
  }
  opts.log = (text) => process.stderr.write(`mixxx-standin: ${text}\n`);
  let standin;
  try {
    standin = new Standin(opts);
    await standin.start();
  } catch (e) {
    process.stderr.write(`mixxx-standin: ${e.message}\n`);
    process.exit(1);
  }
  process.stdout.write(
    `mixxx-standin: cable ${opts.cable} at ${standin.cable.path}${opts.serve ? ' (served here if nobody does)' : ''}, ` +
      `control on 127.0.0.1:${standin.controlPort}, ${opts.decks} decks, mapping ${standin.mapping.xmlPath}\n`,
  );
  const quit = () => {
    standin.stop();
    process.exit(0);
  };
  process.on('SIGINT', quit);
  process.on('SIGTERM', quit);
}

main();
