// A stand-in for the venue's web app: pairs with the Bellwick Bridge, keeps the
// token in localStorage, follows the event stream, lists the decks live,
// searches the library, loads, plays and pauses tracks and runs continuous play.
// It uses only the Bridge's public /v1/ API, as any third-party web app would.
// Text from the Bridge (titles, names, messages) is always set as text.
"use strict";

(function () {
  var DEFAULT_BRIDGE = "http://127.0.0.1:17321";
  var EVENT_TYPES = [
    "HEARTBEAT", "ADAPTER_CONNECTED", "ADAPTER_DISCONNECTED", "CAPABILITIES_CHANGED", "ACTIVE_DECK_CHANGED",
    "TRACK_LOADED", "MANUAL_TRACK_DETECTED", "TRACK_UNMATCHED", "TRACK_STARTED", "TRACK_AUDIBLE",
    "TRACK_STOPPED", "TRACK_ENDED", "TRACK_UNLOADED", "TRACK_SEARCH_RESULTS", "TRACK_RESOLVED",
    "TRACK_MAPPING_INVALID", "AUTO_LOAD_BLOCKED", "CONTINUOUS_PLAY_STARTED", "CONTINUOUS_PLAY_STOPPED",
    "STOPPING_POINT_REACHED", "ERROR"
  ];
  var MAX_WINDOW = 4;
  var MAX_EVENTS = 60;

  var bridge = "";
  var token = "";
  var pairId = "";
  var stream = null;
  var reconnectTimer = 0;
  var reconnectDelay = 1000;
  var refreshTimer = 0;
  var windowItems = [];
  var itemCounter = 0;

  // The page's log of what happened, for the curious and for tests.
  var seen = (window.bridgeDemo = { events: [], heartbeats: 0, connected: false });

  function $(id) { return document.getElementById(id); }
  function setText(id, text) { $(id).textContent = text == null ? "" : String(text); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }
  function button(text, cls, onClick) {
    var b = el("button", cls, text);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }
  function commandId() {
    if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    return "demo-" + Date.now().toString(16) + "-" + Math.random().toString(16).slice(2);
  }
  function minutes(sec) {
    sec = Math.max(0, Math.round(Number(sec) || 0));
    return Math.floor(sec / 60) + ":" + String(sec % 60).padStart(2, "0");
  }
  function trackText(t) {
    if (!t) return "";
    return t.artist ? t.title + " — " + t.artist : t.title || "";
  }

  // ---- Bridge address and stored token ------------------------------------------------------
  function normalBridge(url) { return String(url || "").trim().replace(/\/+$/, ""); }
  function tokenKey() { return "bellwick-demo:token:" + bridge; }

  function chooseBridge() {
    var fromQuery = new URLSearchParams(location.search).get("bridge");
    bridge = normalBridge(fromQuery || localStorage.getItem("bellwick-demo:bridge") || DEFAULT_BRIDGE);
    $("bridge-url").value = bridge;
  }

  // ---- API ----------------------------------------------------------------------------------
  function api(method, path, body) {
    var headers = {};
    if (token) headers.Authorization = "Bearer " + token;
    var init = { method: method, headers: headers, cache: "no-store" };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetch(bridge + path, init).then(function (r) {
      return r.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (!r.ok) {
          var err = new Error(data && data.message ? data.message : "HTTP " + r.status);
          err.status = r.status;
          err.code = data && data.error;
          if (r.status === 401 && err.code === "unauthorized" && token) forgetToken("The Bridge no longer knows this browser: pair again.");
          throw err;
        }
        return data;
      });
    }, function () {
      var err = new Error("cannot reach the Bridge at " + bridge + " (is it running, and is this page's origin allowed?)");
      err.status = 0;
      throw err;
    });
  }

  function checkHealth() {
    fetch(bridge + "/v1/health", { cache: "no-store" }).then(function (r) { return r.json(); }).then(function (h) {
      var pill = $("health");
      pill.className = "pill ok";
      pill.textContent = "Bridge v" + h.bridgeVersion;
    }, function () {
      var pill = $("health");
      pill.className = "pill bad";
      pill.textContent = "Bridge unreachable";
    });
  }

  // ---- Pairing ------------------------------------------------------------------------------
  function showPairing() {
    var paired = !!token;
    $("pair-start").hidden = paired || !!pairId;
    $("pair-confirm").hidden = paired || !pairId;
    $("paired").hidden = !paired;
    $("app").hidden = !paired;
  }

  function forgetToken(why) {
    token = "";
    localStorage.removeItem(tokenKey());
    closeStream();
    setText("pair-error", why || "");
    showPairing();
  }

  function beginPair() {
    setText("pair-error", "");
    api("POST", "/v1/pair", { name: $("pair-name").value }).then(function (r) {
      pairId = r.pairId;
      $("pair-pin").value = "";
      showPairing();
      $("pair-pin").focus();
    }, function (e) { setText("pair-error", e.message); });
  }

  function confirmPair() {
    setText("pair-error", "");
    var pin = $("pair-pin").value.trim();
    api("POST", "/v1/pair/confirm", { pairId: pairId, pin: pin }).then(function (r) {
      token = r.token;
      pairId = "";
      localStorage.setItem(tokenKey(), token);
      localStorage.setItem("bellwick-demo:name:" + bridge, r.pairing && r.pairing.name || "");
      startSession();
    }, function (e) {
      // 404 and 429: the request is gone; start again.
      if (e.status === 404 || e.status === 429) pairId = "";
      setText("pair-error", e.message);
      showPairing();
    });
  }

  function unpair() {
    api("POST", "/v1/unpair", {}).then(function () { forgetToken("Unpaired."); },
      function (e) { forgetToken(e.message); });
  }

  // ---- Event stream -------------------------------------------------------------------------
  function streamStatus(text, cls) {
    var p = $("stream");
    p.className = "pill " + cls;
    p.textContent = text;
  }

  function closeStream() {
    clearTimeout(reconnectTimer);
    if (stream) stream.close();
    stream = null;
    seen.connected = false;
    streamStatus("event stream closed", "");
  }

  // Trades the token for a single-use ticket and opens the stream with it. A
  // dropped stream cannot be resumed with the same ticket, so every reconnect
  // asks for a new one.
  function openStream() {
    closeStream();
    if (!token) return;
    streamStatus("event stream connecting…", "warn");
    api("POST", "/v1/events/ticket").then(function (t) {
      if (!token) return;
      var es = new EventSource(bridge + "/v1/events?ticket=" + encodeURIComponent(t.ticket));
      stream = es;
      EVENT_TYPES.forEach(function (type) { es.addEventListener(type, onEvent); });
      es.onerror = function () {
        if (stream !== es) return;
        es.close();
        stream = null;
        seen.connected = false;
        streamStatus("event stream lost — reconnecting", "bad");
        scheduleReconnect();
      };
    }, function (e) {
      streamStatus("event stream: " + e.message, "bad");
      if (token) scheduleReconnect();
    });
  }

  function scheduleReconnect() {
    clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(openStream, reconnectDelay);
    reconnectDelay = Math.min(reconnectDelay * 2, 30000);
  }

  function onEvent(msg) {
    var ev;
    try { ev = JSON.parse(msg.data); } catch (e) { return; }
    var type = msg.type;
    if (type === "HEARTBEAT") {
      seen.heartbeats++;
      if (ev.message === "connected") {
        seen.connected = true;
        reconnectDelay = 1000;
        streamStatus("event stream live", "ok");
        refreshState();
      }
      return;
    }
    seen.events.push({ type: type, deck: ev.deck || "", title: ev.track ? ev.track.title : "" });
    logEvent(type, ev);
    refreshSoon();
  }

  function logEvent(type, ev) {
    var li = el("li");
    li.appendChild(el("span", "type", type));
    var parts = [];
    if (ev.deck) parts.push("deck " + ev.deck);
    if (ev.track) parts.push(trackText(ev.track));
    if (ev.reason) parts.push(ev.reason);
    if (ev.message) parts.push(ev.message);
    li.appendChild(document.createTextNode(parts.join(" · ")));
    var list = $("events");
    list.insertBefore(li, list.firstChild);
    while (list.childNodes.length > MAX_EVENTS) list.removeChild(list.lastChild);
  }

  // ---- Decks --------------------------------------------------------------------------------
  function refreshSoon() {
    clearTimeout(refreshTimer);
    refreshTimer = setTimeout(refreshState, 80);
  }

  function refreshState() {
    if (!token) return;
    api("GET", "/v1/state").then(renderState, function (e) { setText("last-result", "state: " + e.message); });
  }

  function renderState(st) {
    var decks = st && st.decks ? st.decks : {};
    var ids = Object.keys(decks).sort();
    var box = $("decks");
    box.replaceChildren.apply(box, ids.map(function (id) { return deckTile(id, decks[id]); }));
    $("no-decks").hidden = ids.length > 0;
    setText("cont-mode", st && st.continuous ? st.continuous.mode : "off");
  }

  function deckTile(id, d) {
    var state = String(d.state || "");
    var cls = "deck";
    if (state === "Playing" || state === "Audible") cls += " playing";
    else if (state === "Loaded" || state === "Cued") cls += " loaded";
    var tile = el("div", cls);
    tile.dataset.deck = id;
    tile.dataset.state = state;
    var top = el("div", "top");
    var left = el("div");
    left.appendChild(el("span", "id", "Deck " + id));
    var badges = el("span");
    badges.appendChild(el("span", "badge state", state));
    if (d.onAir) badges.appendChild(el("span", "badge onair", "On air"));
    top.appendChild(left);
    top.appendChild(badges);
    tile.appendChild(top);
    tile.appendChild(el("div", "track", d.track ? trackText(d.track) : "—"));
    var sub = d.durationSec ? minutes(d.playPositionSec) + " / " + minutes(d.durationSec) : "";
    tile.appendChild(el("div", "sub", sub));
    var row = el("div", "row");
    row.appendChild(button("Play", "", function () { deckCommand("play", id); }));
    row.appendChild(button("Pause", "secondary", function () { deckCommand("pause", id); }));
    tile.appendChild(row);
    return tile;
  }

  function showResult(what, r) {
    var parts = [what + ": " + (r.status || "?")];
    if (r.deck) parts.push("deck " + r.deck);
    if (r.reason) parts.push(r.reason);
    if (r.message) parts.push(r.message);
    setText("last-result", parts.join(" · "));
  }

  function showError(what, e) { setText("last-result", what + " failed: " + e.message); }

  function deckCommand(verb, deck) {
    return api("POST", "/v1/decks/" + verb, { commandId: commandId(), deck: deck }).then(function (r) {
      showResult(verb + " " + deck, r);
      return r;
    }, function (e) { showError(verb, e); throw e; });
  }

  // ---- Search, load and play ----------------------------------------------------------------
  function search(ev) {
    ev.preventDefault();
    setText("results-note", "Searching…");
    var q = { title: $("q-title").value.trim(), limit: 25 };
    var artist = $("q-artist").value.trim();
    if (artist) q.artist = artist;
    api("POST", "/v1/tracks/search", q).then(function (r) {
      var results = r.results || [];
      var rows = results.map(resultRow);
      var body = $("results");
      body.replaceChildren.apply(body, rows);
      $("results-table").hidden = rows.length === 0;
      setText("results-note", rows.length === 0 ? "Nothing found." :
        rows.length + (rows.length === 1 ? " result" : " results") + (r.ambiguous ? " — the best two match equally well." : "."));
    }, function (e) {
      $("results-table").hidden = true;
      setText("results-note", e.message);
    });
  }

  function resultRow(res) {
    var t = res.track || {};
    var tr = el("tr");
    tr.appendChild(el("td", "", t.title || ""));
    tr.appendChild(el("td", "", t.artist || ""));
    tr.appendChild(el("td", "", t.durationSec ? minutes(t.durationSec) : ""));
    var actions = el("td", "actions");
    actions.appendChild(button("Load", "secondary", function () { load(res, false); }));
    actions.appendChild(button("Load & play", "", function () { load(res, true); }));
    actions.appendChild(button("+ Window", "secondary", function () { addToWindow(res); }));
    tr.appendChild(actions);
    return tr;
  }

  // Loads onto a deck the Bridge finds safe, then (when asked) plays that deck.
  function load(res, andPlay) {
    var title = res.track ? res.track.title : "";
    api("POST", "/v1/decks/load", { commandId: commandId(), mapping: res.mapping }).then(function (r) {
      showResult("load " + title, r);
      if (andPlay && r.status === "ok" && r.deck) return deckCommand("play", r.deck);
    }, function (e) { showError("load", e); });
  }

  // ---- Continuous play ----------------------------------------------------------------------
  function addToWindow(res) {
    if (windowItems.length >= MAX_WINDOW) return;
    itemCounter++;
    windowItems.push({
      venuePlaylistItemId: "demo-item-" + itemCounter,
      venueSongId: "demo-song-" + itemCounter,
      mapping: res.mapping,
      playable: true,
      label: trackText(res.track)
    });
    renderWindow();
  }

  function renderWindow() {
    var list = $("window");
    list.replaceChildren.apply(list, windowItems.map(function (it) { return el("li", "", it.label); }));
    $("window-empty").hidden = windowItems.length > 0;
    $("cont-start").disabled = windowItems.length === 0;
  }

  function startContinuous() {
    var win = windowItems.map(function (it) {
      return { venuePlaylistItemId: it.venuePlaylistItemId, venueSongId: it.venueSongId, mapping: it.mapping, playable: true };
    });
    api("POST", "/v1/playback/continuous/start", { commandId: commandId(), window: win }).then(function (r) {
      showResult("continuous start", r);
      refreshSoon();
    }, function (e) { showError("continuous start", e); });
  }

  function continuousCommand(path, what) {
    api("POST", "/v1/playback/continuous/" + path).then(function (r) {
      showResult(what, r);
      refreshSoon();
    }, function (e) { showError(what, e); });
  }

  // ---- Start --------------------------------------------------------------------------------
  function startSession() {
    showPairing();
    setText("pair-error", "");
    setText("paired-as", "Paired as " + (localStorage.getItem("bellwick-demo:name:" + bridge) || "this browser"));
    refreshState();
    openStream();
  }

  function useBridge(url) {
    closeStream();
    bridge = normalBridge(url);
    localStorage.setItem("bellwick-demo:bridge", bridge);
    token = localStorage.getItem(tokenKey()) || "";
    pairId = "";
    checkHealth();
    if (token) startSession(); else showPairing();
  }

  $("bridge-url").addEventListener("change", function () { useBridge($("bridge-url").value); });
  $("pair-begin").addEventListener("click", beginPair);
  $("pair-send").addEventListener("click", confirmPair);
  $("pair-pin").addEventListener("keydown", function (e) { if (e.key === "Enter") confirmPair(); });
  $("pair-cancel").addEventListener("click", function () { pairId = ""; showPairing(); });
  $("unpair").addEventListener("click", unpair);
  $("search-form").addEventListener("submit", search);
  $("cont-start").addEventListener("click", startContinuous);
  $("cont-after").addEventListener("click", function () { continuousCommand("stop-after-current", "stop after current"); });
  $("cont-stop").addEventListener("click", function () { continuousCommand("stop", "continuous stop"); });
  $("window-clear").addEventListener("click", function () { windowItems = []; renderWindow(); });

  chooseBridge();
  renderWindow();
  useBridge(bridge);
  setInterval(checkHealth, 15000);
})();
