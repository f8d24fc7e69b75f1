#!/usr/bin/env python3
"""A TSAF encoder and a djay-style library writer, in plain Python (standard library only).

djay Pro keeps its media library in an SQLite database whose table "database2" holds
one serialised object per row, in a binary format called TSAF. The Bridge reads that
database; this module writes databases of the same shape, so that tests, demos and the
djay stand-in can give the Bridge a library and a load history without djay.

    from djay_tsaf import Obj, encode, Library
    lib = Library("MediaLibrary.db", wal=True)        # creates the table when new
    lib.add_track("u-1", "file:///C:/Music/a.mp3", title="A", artist="B", duration=200.0)
    lib.add_history("h-1", "u-1", title="A", duration=200.0, deck=1, start_time=750000000.0)
    lib.close()

The encoding, as the Bridge's decoder reads it: "TSAF", 16 header bytes, then the root
object. Tags: 0x08 text (zero-terminated, joins the string table), 0x05 reference to
the n-th text of that table, 0x0B list (aligned to 4, 32-bit count), 0x0D/0x0E true/
false, 0x0F byte, 0x11 int32 (aligned to 4), 0x14 real (aligned to 8), 0x15 nothing
(aligned to 4, 32-bit length of bytes skipped), 0x2B object (class value, then pairs
of value and key, then 0x00), 0x2C…0x2F the integers -2…1. Alignment counts from the
blob's first byte. All numbers are little-endian.

Run "djay_tsaf.py selftest DB" to write a small library (used by the Bridge's tests), and
"djay_tsaf.py seeds FOLDER" to write one blob of each shape (seeds for the fuzz target).
"""

import sqlite3
import struct
import sys

HEADER = b"TSAF" + b"\x01" + b"\x00" * 15

SCHEMA = (
    'CREATE TABLE IF NOT EXISTS "database2" ("rowid" INTEGER PRIMARY KEY, "collection" CHAR NOT NULL, '
    '"key" CHAR NOT NULL, "data" BLOB, "metadata" BLOB)'
)
INDEX = 'CREATE UNIQUE INDEX IF NOT EXISTS "true_primary_key" ON "database2" ( "collection", "key" )'

LOCAL_LOCATIONS = "localMediaItemLocations"
GLOBAL_LOCATIONS = "globalMediaItemLocations"
ANALYZED = "mediaItemAnalyzedData"
PLAYLISTS = "mediaItemPlaylists"
PLAYLIST_ITEMS = "mediaItemPlaylistItems"
HISTORY = "historySessionItems"


class Obj:
    """An object: a class name and fields (a dict, written in insertion order)."""

    def __init__(self, cls, **fields):
        self.cls = cls
        self.fields = dict(fields)


class Writer:
    """Writes one blob; texts already written go out again as references."""

    def __init__(self, intern=True):
        self.out = bytearray(HEADER)
        self.intern = intern
        self.texts = {}
        self.count = 0

    def _align(self, n):
        while len(self.out) % n:
            self.out.append(0)

    def text(self, s):
        raw = s.encode("utf-8")
        if b"\x00" in raw:
            raise ValueError("a TSAF text cannot hold a zero byte")
        idx = self.texts.get(raw)
        if self.intern and idx is not None and idx <= 0xFF:
            self.out += bytes([0x05, idx])
            return
        self.out.append(0x08)
        self.out += raw + b"\x00"
        self.texts.setdefault(raw, self.count)
        self.count += 1

    def value(self, v):
        if v is None:
            self.out.append(0x15)
            self._align(4)
            self.out += struct.pack("<I", 0)
        elif isinstance(v, bool):
            self.out.append(0x0D if v else 0x0E)
        elif isinstance(v, int):
            if -2 <= v <= 1:
                self.out.append(0x2E + v)
            elif 0 <= v <= 255:
                self.out += bytes([0x0F, v])
            elif -(2**31) <= v < 2**31:
                self.out.append(0x11)
                self._align(4)
                self.out += struct.pack("<i", v)
            else:  # the format has no 64-bit integer
                self.value(float(v))
        elif isinstance(v, float):
            self.out.append(0x14)
            self._align(8)
            self.out += struct.pack("<d", v)
        elif isinstance(v, str):
            self.text(v)
        elif isinstance(v, (list, tuple)):
            self.out.append(0x0B)
            self._align(4)
            self.out += struct.pack("<I", len(v))
            for e in v:
                self.value(e)
        elif isinstance(v, Obj):
            self.out.append(0x2B)
            self.text(v.cls)
            for key, field in v.fields.items():
                self.value(field)
                self.text(key)
            self.out.append(0x00)
        else:
            raise TypeError("cannot encode %r" % (v,))


def encode(root):
    """The blob for an object."""
    if not isinstance(root, Obj):
        raise TypeError("the root must be an Obj")
    w = Writer()
    w.value(root)
    return bytes(w.out)


def title_id(title=None, artist=None, isrc=None, duration=None, uuid=None):
    fields = {}
    if uuid is not None:
        fields["uuid"] = uuid
    if title is not None:
        fields["title"] = title
    if artist is not None:
        fields["artist"] = artist
    if isrc is not None:
        fields["isrc"] = isrc
    if duration is not None:
        fields["duration"] = duration
    return Obj("ADCMediaItemTitleID", **fields)


class Library:
    """A djay-style library database. wal=True writes through a write-ahead log and
    leaves commits in it, as a running djay does."""

    def __init__(self, path, wal=False):
        self.db = sqlite3.connect(path, isolation_level=None)
        if wal:
            self.db.execute("PRAGMA journal_mode=WAL")
            self.db.execute("PRAGMA wal_autocheckpoint=0")
        self.db.execute(SCHEMA)
        self.db.execute(INDEX)

    def put(self, collection, key, obj):
        """Writes (or replaces) one row."""
        self.db.execute(
            "INSERT OR REPLACE INTO database2 (collection, key, data) VALUES (?, ?, ?)",
            (collection, key, encode(obj)),
        )

    def add_track(self, uuid, uri, title=None, artist=None, isrc=None, duration=None, bpm=None, global_=False):
        loc = Obj("ADCMediaItemLocation", uuid=uuid, sourceURIs=[uri],
                  titleIDs=[title_id(title, artist, isrc, duration)])
        self.put(GLOBAL_LOCATIONS if global_ else LOCAL_LOCATIONS, uuid, loc)
        if bpm is not None:
            self.put(ANALYZED, uuid, Obj("ADCMediaItemAnalyzedData", uuid=uuid, bpm=bpm))

    def add_playlist(self, uuid, name, track_uuids):
        items = []
        for n, track in enumerate(track_uuids):
            item = "%s-item-%d" % (uuid, n)
            self.put(PLAYLIST_ITEMS, item, Obj("ADCMediaItemPlaylistItem", uuid=item, mediaItemUUID=track))
            items.append(item)
        self.put(PLAYLISTS, uuid, Obj("ADCMediaItemPlaylist", uuid=uuid, name=name, itemUUIDs=items))

    def add_history(self, uuid, track_uuid, title, duration, deck, start_time, source="localFile"):
        """One load in djay's history; start_time counts seconds from 2001-01-01 UTC."""
        item = Obj("ADCHistorySessionItem", uuid=uuid,
                   titleID=title_id(title=title, duration=duration, uuid=track_uuid),
                   deckNumber=deck, startTime=float(start_time), originSourceID=source)
        self.put(HISTORY, uuid, item)

    def close(self):
        self.db.close()


def selftest(path):
    lib = Library(path)
    lib.add_track("py-1", "file:///C:/Music/My%20Song.mp3", title="My Song", artist="Crème Brûlée", duration=200)
    lib.add_track("py-2", "file:///C:/Music/Harbour%20Lights.mp3", title="Harbour Lights",
                  artist="Lola Fairweather", duration=241.06, bpm=124.5)
    lib.add_track("py-3", "spotify:track:abc", title="Streamed", artist="Someone", duration=180.5, global_=True)
    lib.add_playlist("pl-1", "Bellwick Queue", ["py-2", "py-1"])
    lib.add_history("hist-1", "py-1", "My Song", 200.0, 1, 750000000)
    lib.add_history("hist-2", "py-2", "Harbour Lights", 241.06, 2, 750000100)
    lib.close()


def seeds(folder):
    """Writes one blob per shape the Bridge reads (and a few odd ones): fuzzing seeds."""
    import os

    os.makedirs(folder, exist_ok=True)
    shapes = {
        "location": Obj("ADCMediaItemLocation", uuid="0F7C5A2E-6D1B-4E8A-9C3F-2B1A0D9E8F7C",
                        sourceURIs=["file:///C:/Music/My%20Song.mp3", "file://nas/share/a.mp3"],
                        titleIDs=[title_id("My Song", "Crème Brûlée", "GBXYZ1200001", 201.5)]),
        "streaming": Obj("ADCMediaItemLocation", uuid="S1", sourceURIs=["spotify:track:4uLU6hMCjMI75M1A2tKUQC"],
                         titleIDs=[title_id("Streamed", "Someone", None, 180)]),
        "analysis": Obj("ADCMediaItemAnalyzedData", uuid="A1", bpm=127.96, titleIDs=[title_id(duration=245.5)]),
        "playlist": Obj("ADCMediaItemPlaylist", uuid="P1", name="Bellwick Queue", itemUUIDs=["I1", "I2", "I1"]),
        "playlist-item": Obj("ADCMediaItemPlaylistItem", uuid="I1", mediaItemUUID="0F7C5A2E"),
        "history": Obj("ADCHistorySessionItem", uuid="H1",
                       titleID=title_id("My Song", duration=200.0, uuid="0F7C5A2E"),
                       deckNumber=2, startTime=750000000.25, originSourceID="localFile"),
        "every-kind": Obj("Kinds", none=None, yes=True, no=False, small=-2, byte=200, int32=-70000,
                          real=0.1, text="t", empty=[], nested=[[1, [2.5]], Obj("In", a="t")]),
    }
    for name, obj in shapes.items():
        with open(os.path.join(folder, name + ".tsaf"), "wb") as f:
            f.write(encode(obj))
    # The same location without interned texts, and one inside 0x21 wrappers.
    w = Writer(intern=False)
    w.value(shapes["location"])
    with open(os.path.join(folder, "location-plain.tsaf"), "wb") as f:
        f.write(bytes(w.out))
    body = encode(shapes["history"])[len(HEADER):]
    with open(os.path.join(folder, "wrapped.tsaf"), "wb") as f:
        f.write(HEADER + b"\x21" * 3 + body + b"\x00")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "selftest":
        selftest(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "seeds":
        seeds(sys.argv[2])
    else:
        sys.stderr.write("usage: djay_tsaf.py selftest DB | seeds FOLDER\n")
        sys.exit(2)
