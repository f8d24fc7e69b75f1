#!/usr/bin/env python3
"""Writes a realistic VirtualDJ database.xml for benchmarks and load tests.

The library looks like a working DJ's: mostly tagged audio files in artist and
album folders, some untagged files named "Artist - Title", music videos, karaoke
discs (CD+G pairs, zipped discs, files flagged karaoke, "in the style of" artists,
surname-first singers), streamed catalog tracks, a few paths copied from a Mac,
accented and non-Latin names, tag fields (genre, album, year, key, user fields,
remix, composer...), lengths, beat lengths, cue points and comments.

    gen_vdj_library.py --songs 100000 --seed 7 --out /tmp/database.xml

The same seed always gives the same file. Only the standard library is used.
"""

import argparse
import random
import sys
from xml.sax.saxutils import quoteattr, escape

FIRST = ["Lola", "Marcus", "Aisha", "Jonas", "Chloé", "Mateo", "Ingrid", "Kwame", "Sofía", "Hiro", "Zoë", "Björn",
         "Amélie", "Diego", "Nadia", "Otis", "Renée", "Tomasz", "Yuki", "Émile", "Freya", "Luca", "Maren", "Paulo"]
LAST = ["Fairweather", "Holt", "Okafor", "Lindqvist", "Moreau", "García", "Nakamura", "Brennan", "Kowalski",
        "Dubois", "Haraldsen", "Mensah", "Rossi", "Castillo", "Sørensen", "Novák", "Müller", "Ferreira", "Quinn"]
BAND_WORDS = ["Velvet", "Neon", "Echo", "Midnight", "Golden", "Paper", "Silver", "Electric", "Lunar", "Crimson",
              "Wild", "Hollow", "Static", "Coral", "Atlas", "Ember", "Glass", "Northern", "Saint", "Honey"]
BAND_NOUNS = ["Tigers", "Harbour", "Machines", "Lights", "Collective", "Orchestra", "Club", "Ghosts", "Satellites",
              "Rivers", "Foxes", "Kings", "Avenue", "Parade", "Motel", "Society"]
ACCENTED = ["Crème Brûlée", "Sigur Rós", "Mötley Crüe", "Céline Dion", "Françoise Hardy", "Beyoncé", "Røyksopp",
            "Björk", "Måneskin", "Zoé", "Ñu", "Édith Piaf", "Şebnem Ferah", "Dvořák Ensemble", "Łąka Trio"]
NON_LATIN = ["宇多田ヒカル", "방탄소년단", "Кино", "Ἀλκαῖος", "فيروز", "עומר אדם", "周杰倫", "Сплин", "ดา เอ็นโดรฟิน"]
TITLE_A = ["Love", "Night", "Summer", "Heart", "Dance", "Fire", "Dream", "City", "Rain", "Gold", "River", "Star",
           "Shadow", "Blue", "Midnight", "Wild", "Sweet", "Electric", "Lonely", "Crazy", "Paradise", "Sunset"]
TITLE_B = ["Again", "Tonight", "Forever", "Away", "Home", "Machine", "Song", "Lights", "Girl", "Boy", "Fever",
           "Train", "Road", "Party", "Kiss", "Story", "Island", "Weekend", "Feeling", "Thunder", "Morning"]
SUFFIXES = ["", "", "", "", "", " (Radio Edit)", " (Extended Mix)", " (Official Video)", " (Live)", " (Remix)",
            " [HD Lyrics]", " (feat. Someone)", " (Acoustic)", " - Remastered 2011"]
NON_LATIN_TITLES = ["桜", "사랑", "Звезда", "خليك", "夜に駆ける", "Горы"]
GENRES = ["Pop", "Rock", "House", "Techno", "Disco", "Hip-Hop", "R&B", "Latin", "Reggaeton", "Country", "Jazz",
          "Drum & Bass", "Karaoke", "Schlager", "K-Pop", "Soul", "Funk", "80s", "90s"]
KEYS = ["Am", "C", "G", "Em", "D", "Bm", "F#m", "A", "E", "Dm", "F", "Bb", "Cm", "Gm", "Ebm", "Abm"]
AUDIO_EXT = [".mp3"] * 12 + [".flac", ".m4a", ".wav", ".aiff", ".ogg", ".opus", ".wma", ".aac"]
VIDEO_EXT = [".mp4"] * 4 + [".mkv", ".avi", ".mov", ".m4v", ".webm", ".mpg"]
KARAOKE_DISC = ["SC", "KX", "SF", "ZM", "MRH", "PHM", "SGB", "DKKS"]
STREAM_SCHEMES = ["netsearch://dz", "netsearch://sc", "td://", "netsearch://bp", "https://stream.example.com/t/"]


def artist_name(rng, pool):
    r = rng.random()
    if r < 0.06:
        return rng.choice(ACCENTED)
    if r < 0.09:
        return rng.choice(NON_LATIN)
    if r < 0.55:
        return pool[rng.randrange(len(pool))]
    if r < 0.75:
        return "%s %s" % (rng.choice(FIRST), rng.choice(LAST))
    if r < 0.82:
        return "%s %s & %s %s" % (rng.choice(FIRST), rng.choice(LAST), rng.choice(FIRST), rng.choice(LAST))
    return "The %s %s" % (rng.choice(BAND_WORDS), rng.choice(BAND_NOUNS))


def title_text(rng, number):
    r = rng.random()
    if r < 0.04:
        base = rng.choice(NON_LATIN_TITLES)
    elif r < 0.5:
        base = "%s %s" % (rng.choice(TITLE_A), rng.choice(TITLE_B))
    else:
        base = "%s %s %d" % (rng.choice(TITLE_A), rng.choice(TITLE_B), number % 997)
    if rng.random() < 0.05:
        base = base.replace("e", "é", 1)
    return base + rng.choice(SUFFIXES)


def safe_file_part(s):
    return "".join("_" if c in '\\/:*?"<>|' else c for c in s)


def tags(rng, author, title, extra):
    attrs = []
    if author is not None:
        attrs.append(("Author", author))
    if title is not None:
        attrs.append(("Title", title))
    attrs.append(("Genre", rng.choice(GENRES)))
    if rng.random() < 0.8:
        attrs.append(("Album", "%s %s" % (rng.choice(BAND_WORDS), rng.choice(["Nights", "Sessions", "Hits", "Vol. 2"]))))
    if rng.random() < 0.7:
        attrs.append(("Year", str(rng.randrange(1962, 2025))))
    attrs.append(("Key", rng.choice(KEYS)))
    attrs.append(("Flag", str(rng.choice([0, 1, 2, 8]))))
    if rng.random() < 0.15:
        attrs.append(("User1", rng.choice(["requested", "wedding", "opener", "closer", "no explicit"])))
    if rng.random() < 0.05:
        attrs.append(("User2", rng.choice(["clean edit", "crowd favourite"])))
    if rng.random() < 0.2:
        attrs.append(("Remix", rng.choice(["Extended Mix", "Radio Edit", "Club Mix", "Dub"])))
    if rng.random() < 0.1:
        attrs.append(("Composer", "%s %s" % (rng.choice(FIRST), rng.choice(LAST))))
    if rng.random() < 0.3:
        attrs.append(("Stars", str(rng.randrange(1, 6))))
    if rng.random() < 0.1:
        attrs.append(("Label", rng.choice(["Defected", "Island", "Columbia", "Ninja Tune", "XL"])))
    if rng.random() < 0.05:
        attrs.append(("Cover", "1"))
    attrs.extend(extra)
    return "  <Tags %s />\n" % " ".join("%s=%s" % (k, quoteattr(v)) for k, v in attrs)


def song(rng, i, pool):
    """One Song element as text."""
    r = rng.random()
    length = rng.uniform(95, 480) if r >= 0.04 else rng.uniform(20, 60)
    bpm = rng.uniform(70, 175)
    artist = artist_name(rng, pool)
    title = title_text(rng, i)
    folder = "C:\\Users\\dj\\Music\\%s\\%s" % (safe_file_part(artist)[:40], rng.choice(["Singles", "Albums", "Promo", "Crates"]))
    flag = rng.choice(["", "", "1", "2", "8"])
    streaming = False
    tag_author, tag_title = artist, title
    if r < 0.60:  # tagged audio
        path = "%s\\%02d - %s%s" % (folder, rng.randrange(1, 20), safe_file_part(title)[:60], rng.choice(AUDIO_EXT))
    elif r < 0.66:  # untagged audio named "Artist - Title"
        path = "%s\\%s - %s%s" % (folder, safe_file_part(artist), safe_file_part(title), rng.choice(AUDIO_EXT))
        tag_author, tag_title = None, None
    elif r < 0.74:  # music videos
        path = "C:\\Users\\dj\\Videos\\%s - %s%s" % (safe_file_part(artist), safe_file_part(title), rng.choice(VIDEO_EXT))
        if rng.random() < 0.5:
            tag_author, tag_title = None, None
    elif r < 0.80:  # karaoke discs named with a disc number, untagged
        disc = "%s%04d-%02d" % (rng.choice(KARAOKE_DISC), rng.randrange(1, 9999), rng.randrange(1, 20))
        singer = "%s, %s" % (rng.choice(LAST), rng.choice(FIRST)) if rng.random() < 0.5 else artist
        path = "D:\\Karaoke\\%s - %s - %s%s" % (disc, safe_file_part(singer), safe_file_part(title),
                                               rng.choice([".cdg", ".zip", ".zip", ".kfn"]))
        tag_author, tag_title = None, None
    elif r < 0.84:  # karaoke audio flagged as such, or with a style label
        path = "D:\\Karaoke\\MP3G\\%s - %s.mp3" % (safe_file_part(artist), safe_file_part(title))
        if rng.random() < 0.5:
            flag = "32"
        else:
            tag_author = rng.choice(["Karaoke - In the style of ", "in the style of ", "KARAOKE: In The Style Of "]) + artist
    elif r < 0.93:  # streamed catalog tracks
        streaming = True
        scheme = rng.choice(STREAM_SCHEMES)
        path = "%s%d" % (scheme, 10_000_000 + i)
        flag = "64" if rng.random() < 0.3 else rng.choice(["", "0"])
    elif r < 0.94:  # copied from a Mac
        path = "/Users/dj/Music/iTunes/%s/%s.m4a" % (safe_file_part(artist), safe_file_part(title))
    else:  # tagged audio elsewhere on the disk
        path = "E:\\Sets\\%d\\%s - %s%s" % (2015 + i % 10, safe_file_part(artist), safe_file_part(title), rng.choice(AUDIO_EXT))

    out = [" <Song FilePath=%s FileSize=\"%d\"%s>\n" % (quoteattr(path), rng.randrange(2_000_000, 90_000_000),
                                                     (" Flag=\"%s\"" % flag) if flag else "")]
    out.append(tags(rng, tag_author, tag_title, []))
    out.append("  <Infos SongLength=\"%.6f\" FirstSeen=\"%d\" Bitrate=\"%d\"%s%s />\n" % (
        length, 1_500_000_000 + rng.randrange(200_000_000), rng.choice([128, 192, 256, 320, 1411]),
        (" PlayCount=\"%d\"" % rng.randrange(1, 60)) if rng.random() < 0.4 else "",
        (" LastPlay=\"%d\"" % (1_700_000_000 + rng.randrange(5_000_000))) if rng.random() < 0.3 else ""))
    if rng.random() < 0.25:
        out.append("  <Comment>%s</Comment>\n" % escape(rng.choice(
            ["Crowd favourite", "Good opener", "Key change at 2:10", "Ask the bride", "Clean version",
             "Requested by table 4", "Très bien — 120 → 124"])))
    if not streaming or rng.random() < 0.5:
        out.append("  <Scan Version=\"801\" Bpm=\"%.6f\" AltBpm=\"%.6f\" Volume=\"%.3f\" Key=\"%s\" Flag=\"32768\" />\n" % (
            60.0 / bpm, 120.0 / bpm, rng.uniform(0.6, 1.6), rng.choice(KEYS)))
        out.append("  <Poi Pos=\"%.6f\" Type=\"beatgrid\" />\n" % rng.uniform(0, 0.5))
        for n in range(rng.randrange(0, 4)):
            out.append("  <Poi Name=\"Cue %d\" Pos=\"%.6f\" Num=\"%d\" Type=\"cue\" />\n" % (n + 1, rng.uniform(0, length), n + 1))
        if rng.random() < 0.5:
            out.append("  <Poi Pos=\"%.6f\" Type=\"automix\" Point=\"realEnd\" />\n" % (length - rng.uniform(0, 8)))
    out.append(" </Song>\n")
    return "".join(out)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--songs", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--out", required=True)
    args = ap.parse_args(argv)
    rng = random.Random(args.seed)
    pool = []
    for _ in range(max(50, args.songs // 20)):
        if rng.random() < 0.5:
            pool.append("%s %s" % (rng.choice(BAND_WORDS), rng.choice(BAND_NOUNS)))
        else:
            pool.append("%s %s" % (rng.choice(FIRST), rng.choice(LAST)))
    with open(args.out, "w", encoding="utf-8", newline="\r\n") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<VirtualDJ_Database Version="8.6">\n')
        for i in range(args.songs):
            f.write(song(rng, i, pool))
        f.write("</VirtualDJ_Database>\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
