// The playback and library endpoints through which the paired web app reads and
// drives the DJ software: adapter choice, capabilities, state, library search and
// listing, mapping resolution and verification, deck commands, play-one, the
// auto-load switch, continuous play, and the lists only some DJ software has
// (sideview lists, automix queue and switch, karaoke list).
#pragma once

namespace bridge::server {

class Server;

// Adds every playback and library route to the server (before Start), each
// behind the authed guard. Without a manager nothing is added.
void registerPlaybackRoutes(Server& server);

}  // namespace bridge::server
