// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page: draws the board the program drives and turns clicks and
// keys into API commands. Every text is inserted as text, never as HTML.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  // The program's tokens are hex digits: anything else is not one (and
  // could not go in a header).
  const isToken = (t) => /^[0-9A-Fa-f]{16,128}$/.test(t);
  // The token comes in the address's fragment, which is never sent to the
  // server; it is kept for this tab and taken out of the address bar. A tab
  // opened bare may get it later, by a new fragment or typed in.
  const tokenIn = (text) => {
    const t = text.trim();
    const m = /(?:^|[#&?])token=([0-9A-Fa-f]+)(?:&|$)/.exec(t);
    const found = m ? m[1] : t;
    return isToken(found) ? found : '';
  };
  const takeHashToken = () => {
    const t = new URLSearchParams(location.hash.slice(1)).get('token');
    if (t === null) return false;
    history.replaceState(null, '', location.pathname);
    if (!isToken(t)) return false;
    sessionStorage.setItem('kvbench-token', t);
    return true;
  };
  takeHashToken();
  const kept = sessionStorage.getItem('kvbench-token') || '';
  let token = isToken(kept) ? kept : '';

  // How often the page asks whether the program is still there: often
  // while someone looks at it, rarely while the tab is hidden.
  const PING_VISIBLE_MS = 5000;
  const PING_HIDDEN_MS = 60000;
  const NO_ANSWER_MS = 3000;     // then the page says so and sends no taps
  const GIVE_UP_MS = 10000;      // then it drops the socket and connects anew
  const RETRY_MS = [1000, 2000, 4000, 5000];

  let boards = [];
  let boardsText = '';
  let state = null;        // the program's board, as the last state message says
  let showMenu = false;    // the menu asked for while a board is shown
  let mode = null;         // 'T' or 'S' after those keys, as at the terminal's prompt
  let ws = null;
  let ended = false;       // the program said it ends; the page waits for it to come back
  let down = '';           // why the page is not connected now ('' when it is)
  let tries = 0;
  let retryTimer = 0;
  let pingTimer = 0;
  let watchTimer = 0;
  let askedAt = 0;         // when the question not yet answered went out (0: none)
  let pingedAt = 0;
  let unanswered = [];     // commands sent since the question now out: they may yet run
  let seq = 0;
  let steps = 0;
  // This page's own ids, so it tells its user only of its own commands' refusals.
  const pageId = Math.random().toString(36).slice(2, 8);
  const controls = [];     // per sound: {row, value, hold, button, input, sound, firing}

  const notice = (text) => {
    const n = $('notice');
    n.textContent = text || '';
    n.hidden = !text;
  };
  const link = (text, bad) => {
    $('link').textContent = text;
    $('link').classList.toggle('down', !!bad);
  };
  const auth = () => ({ Authorization: 'Bearer ' + token });

  // A program that does not answer (stopped) would hold a fetch forever.
  const api = (path) =>
    fetch(path, { headers: auth(), cache: 'no-store', signal: AbortSignal.timeout(GIVE_UP_MS) }).then((r) => {
      if (r.status === 401) throw Object.assign(new Error('The token is missing or wrong.'), { token: true });
      if (!r.ok) throw new Error('HTTP ' + r.status);
      return r.json();
    });

  const board = () => (state && state.board !== null ? boards[state.board] : null);
  const answered = () => askedAt === 0 || performance.now() - askedAt < NO_ANSWER_MS;
  const live = () => ws && ws.readyState === WebSocket.OPEN && ws.authed && answered();

  const fmtMs = (ms) => (ms >= 1000 ? (ms / 1000).toFixed(1) + ' s' : ms >= 100 ? Math.round(ms) + ' ms' : ms.toFixed(1) + ' ms');

  // A command in words, for telling that it was not sent.
  const describe = (cmd) => {
    const b = board();
    const s = b && cmd.key ? b.sounds.find((x) => x.key === cmd.key) : null;
    const name = s ? ' ' + s.key + ' ' + s.name : '';
    if (cmd.cmd === 'board') return 'board ' + cmd.board + (boards[cmd.board] ? ' ' + boards[cmd.board].name : '');
    if (cmd.cmd === 'key') return (s && s.kind === 'toggle' ? 'toggle' : 'fire') + name;
    if (cmd.cmd === 'set') return 'set' + name + ' = ' + cmd.value;
    return cmd.cmd + name;
  };

  // Silence, when the page has no live socket: over HTTP, which a program
  // that still runs answers even when it refuses this page a socket.
  const silenceOverHttp = (text) => {
    notice('Silence sent over HTTP: waiting for the program…');
    fetch('/api/command', { method: 'POST', headers: { ...auth(), 'Content-Type': 'application/json' }, body: text })
      .then((r) => (r.ok ? notice('Silence taken by the program (sent over HTTP).')
        : r.json().then((j) => notice('Silence refused: ' + j.error))))
      .catch(() => notice('Silence not sent: the program does not answer.'));
  };

  // Commands go over the live socket only. A tap while the program does not
  // answer is not sent, nor kept to send later: it could run long after it
  // was meant. Silence alone still goes, over HTTP.
  const send = (cmd) => {
    cmd.id = pageId + '-' + (++seq);
    const text = JSON.stringify(cmd);
    if (live()) {
      ws.send(text);
      ask();
      unanswered.push(describe(cmd));
      return;
    }
    if (cmd.cmd === 'silence' && token && !ended) return silenceOverHttp(text);
    const why = ended ? 'the program has ended'
      : down || (askedAt ? 'the program has not answered for ' + Math.floor((performance.now() - askedAt) / 1000) + ' s'
        : 'the page is not connected yet');
    notice('Not sent: ' + describe(cmd) + ' (' + why + ').');
  };

  // ---- The heartbeat: a ping, and any message back answers it. ----

  const pingEvery = () => (document.visibilityState === 'visible' ? PING_VISIBLE_MS : PING_HIDDEN_MS);
  const schedulePing = () => {
    clearTimeout(pingTimer);
    if (!ws || !ws.authed) return;
    const wait = Math.max(0, pingedAt + pingEvery() - performance.now());
    pingTimer = setTimeout(ping, wait);
  };
  const sendPing = () => {
    pingedAt = performance.now();
    ws.send('{"type":"ping"}');
    schedulePing();
  };
  // Something went out that the program answers: the clock runs from the
  // first such thing not yet answered. A command is followed by a ping, as
  // not every command has a message of its own in reply.
  const ask = () => {
    if (askedAt !== 0) return;
    sendPing();
    askedAt = pingedAt;
    watch();
  };
  // A ping due while a question is out waits for its answer (then the next is due).
  const ping = () => {
    if (!ws || !ws.authed || ws.readyState !== WebSocket.OPEN) return;
    if (askedAt === 0) ask();
  };
  const watch = () => {
    clearTimeout(watchTimer);
    if (askedAt === 0) return;
    const waited = performance.now() - askedAt;
    if (waited >= GIVE_UP_MS) return dropSocket();
    if (waited >= NO_ANSWER_MS && ws && ws.authed) {
      const n = Math.floor(waited / 1000);
      link('No answer for ' + n + ' s', true);
      // Sent before the silence began: on their way, and they may still run.
      if (unanswered.length) notice('Sent, not answered: ' + unanswered.join(', ') + '. It may still run if the program answers again.');
      unanswered = [];
    }
    // On each whole second after the question.
    watchTimer = setTimeout(watch, 1000 - (waited % 1000) + 5);
  };
  const heard = () => {
    if (askedAt === 0) return;
    if (!answered()) link('connected');
    askedAt = 0;
    unanswered = [];
    clearTimeout(watchTimer);
    schedulePing();
  };
  document.addEventListener('visibilitychange', () => {
    if (!ws || !ws.authed) return;
    // Back in view: ask now if the last ask is older than the visible pace.
    if (document.visibilityState === 'visible' && performance.now() - pingedAt >= PING_VISIBLE_MS) ping();
    else schedulePing();
  });

  // ---- The socket ----

  const stopTimers = () => {
    clearTimeout(pingTimer);
    clearTimeout(watchTimer);
    clearTimeout(retryTimer);
    askedAt = 0;
    unanswered = [];
  };
  // Forgets the socket without waiting for its close, which a program that
  // does not answer never completes.
  const forget = () => {
    stopTimers();
    if (!ws) return;
    const s = ws;
    ws = null;
    s.onopen = s.onmessage = s.onclose = s.onerror = null;
    try { s.close(); } catch { /* closing already */ }
  };
  const retry = () => {
    clearTimeout(retryTimer);
    const wait = RETRY_MS[Math.min(tries, RETRY_MS.length - 1)];
    tries++;
    retryTimer = setTimeout(connect, wait);
  };
  const dropSocket = () => {
    forget();
    down = 'the program has not answered for ' + GIVE_UP_MS / 1000 + ' s';
    link('No answer: reconnecting…', true);
    retry();
  };

  const setEnded = (on, why) => {
    ended = on;
    const bar = $('ended');
    bar.hidden = !on;
    if (on) bar.textContent = 'The program has ended' + (why ? ' (' + why + ')' : '') + ': the board was silenced.';
    document.querySelectorAll('main button, main input, main select, #silence').forEach((e) => {
      if (e.closest('#token-form')) return;
      e.disabled = on;
    });
    if (!on && state) render();
  };

  const askForToken = (text) => {
    forget();
    down = 'the page has no valid token';
    link('no token', true);
    notice(text);
    $('token-form').hidden = false;
  };

  // A bye that is not the program's end: the page is refused for now and
  // tries again.
  const refusedFor = (why) => {
    const many = /^too many pages(?: \((.*)\))?/.exec(why);
    if (many) return 'Too many pages are open' + (many[1] ? ' (' + many[1] + ')' : '') + ': retrying…';
    return 'Disconnected (' + why + '): retrying…';
  };

  const onHello = (sock) => {
    sock.authed = true;
    tries = 0;
    down = '';
    pingedAt = performance.now();
    link('connected');
    notice('');
    if (ended) setEnded(false);
    schedulePing();
    // A program back after an end may be another build: its boards are fetched again.
    api('/api/boards').then((j) => {
      const text = JSON.stringify(j.boards);
      if (text === boardsText) return;
      boards = j.boards;
      boardsText = text;
      drawn = -1;
      drawMenu();
      render();
    }).catch(() => { /* the next hello tries again */ });
  };

  const connect = () => {
    forget();
    const sock = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/events');
    ws = sock;
    if (!ended && !down) link('connecting…');
    sock.onopen = () => sock.send(JSON.stringify({ token }));
    // The hello must come as any answer must, or the attempt is dropped.
    askedAt = performance.now();
    watch();
    sock.onmessage = (e) => {
      heard();
      let m;
      try { m = JSON.parse(e.data); } catch { return; }
      if (m.type === 'hello') {
        onHello(sock);
      } else if (m.type === 'state') {
        state = m;
        render();
      } else if (m.type === 'step') {
        addStep(m);
      } else if (m.type === 'hearing') {
        showHeard(m, true);
      } else if (m.type === 'heard') {
        showHeard(m, false);
      } else if (m.type === 'refused' || m.type === 'error') {
        if (!m.id || m.id.startsWith(pageId + '-')) notice(m.why);
      } else if (m.type === 'bye') {
        sock.bye = m;
      }
    };
    sock.onclose = () => {
      if (ws !== sock) return;
      ws = null;
      stopTimers();
      const bye = sock.bye;
      if (bye && bye.why === 'no valid token') {
        askForToken('The program refused the token: paste the address it printed (it ends in #token=…) or the token.');
        return;
      }
      if (bye && bye.ending) {
        // The program ended; the same service may start again (a restart):
        // keep trying, and take the board up again from its hello.
        down = 'the program has ended';
        setEnded(true, bye.why);
        link('ended: retrying…', true);
      } else if (bye) {
        down = 'the page was refused: ' + bye.why;
        notice(refusedFor(bye.why));
        link('refused: retrying…', true);
      } else if (!ended) {
        down = 'the page is not connected';
        link('reconnecting…', true);
      }
      retry();
    };
  };

  // ---- Drawing ----

  const setMode = (m) => {
    mode = m;
    const p = $('mode');
    p.classList.toggle('armed', !!m);
    $('mode-t').setAttribute('aria-pressed', m === 'T' ? 'true' : 'false');
    $('mode-s').setAttribute('aria-pressed', m === 'S' ? 'true' : 'false');
    p.textContent = m === 'T' ? 'Toggle sound: tap it or press its key (Esc cancels)'
      : m === 'S' ? 'Set sound: tap it or press its key (Esc cancels)'
      : "Keys: a sound's key for its action, T then a key to toggle, S then a key to set, I to silence.";
  };

  // The sound chosen after T or S, as the terminal's sub-prompt takes it.
  const chooseInMode = (i) => {
    const s = board().sounds[i];
    const m = mode;
    setMode(null);
    if (m === 'T') {
      send({ cmd: 'toggle', key: s.key });
    } else if (s.kind === 'value') {
      valueEntry(i);
    } else {
      const text = window.prompt('Set ' + s.name + ' to (0 to ' + s.max + '):', '');
      if (text === null || text.trim() === '') return;
      const v = Number(text);
      if (!Number.isInteger(v) || v < 0 || v > s.max) {
        notice(s.name + ' takes 0 to ' + s.max);
        return;
      }
      send({ cmd: 'set', key: s.key, value: v });
    }
  };

  const drawMenu = () => {
    const list = $('boards');
    list.replaceChildren();
    boards.forEach((b, i) => {
      const li = el('li');
      const btn = el('button');
      btn.type = 'button';
      btn.disabled = ended;
      btn.append(el('span', 'key', i + ') '), document.createTextNode(b.name));
      btn.addEventListener('click', () => {
        showMenu = false;
        send({ cmd: 'board', board: i });
      });
      li.append(btn);
      list.append(li);
    });
  };

  const valueEntry = (i) => {
    const c = controls[i];
    if (c && c.input) {
      c.input.focus();
      c.input.select();
    }
  };

  // How long a fire keeps the sound on: the whole pattern of a burst.
  const fireMs = (s) => (s.fire_ms !== undefined ? s.fire_ms : s.hold_ms);
  const holdText = (s) => s.kind + ' ' + fmtMs(fireMs(s));

  const drawBoard = (b) => {
    $('board-title').textContent = b.name.toUpperCase().split('').join(' ');
    const list = $('sounds');
    list.replaceChildren();
    controls.length = 0;
    b.sounds.forEach((s, i) => {
      const li = el('li', s.kind === 'value' ? 'sound setting' : 'sound');
      li.dataset.key = s.key;
      const value = el('span', 'value', '[   0]');
      const name = el('span', 'name');
      const detail = el('span', 'detail');
      detail.append(value);
      name.append(document.createTextNode(s.name), detail);
      const ctl = el('span', 'ctl');
      const c = { row: li, value, hold: null, button: null, input: null, sound: s, firing: 0 };
      if (s.kind === 'value') {
        const input = el('input');
        input.type = 'number';
        input.min = '0';
        input.max = String(s.max);
        input.inputMode = 'numeric';
        input.setAttribute('aria-label', s.name + ' value, 0 to ' + s.max);
        const set = el('button', 'set', 'Set');
        set.type = 'button';
        const go = () => {
          const v = Number(input.value);
          if (input.value === '' || !Number.isInteger(v) || v < 0 || v > s.max) {
            notice(s.name + ' takes 0 to ' + s.max);
            return;
          }
          notice('');
          send({ cmd: 'set', key: s.key, value: v });
        };
        set.addEventListener('click', go);
        input.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') { e.preventDefault(); go(); input.blur(); }
          if (e.key === 'Escape') { e.preventDefault(); input.blur(); }
          e.stopPropagation();
        });
        ctl.append(input, el('span', 'max', '≤' + s.max), set);
        c.input = input;
        c.button = set;
      } else if (s.kind === 'toggle') {
        const sw = el('button', 'switch', 'Off');
        sw.type = 'button';
        sw.setAttribute('role', 'switch');
        sw.setAttribute('aria-checked', 'false');
        sw.setAttribute('aria-label', s.name);
        sw.addEventListener('click', () => send({ cmd: 'key', key: s.key }));
        ctl.append(sw);
        c.button = sw;
      } else {
        // The hold on the row itself: touch shows no title.
        c.hold = el('span', 'hold', holdText(s));
        detail.append(c.hold);
        const fire = el('button', 'fire', s.kind === 'burst' ? 'Burst' : 'Fire');
        fire.type = 'button';
        fire.setAttribute('aria-label', (s.kind === 'burst' ? 'Burst ' : 'Fire ') + s.name + ', ' + fmtMs(fireMs(s)));
        fire.addEventListener('click', () => send({ cmd: 'key', key: s.key }));
        ctl.append(fire);
        c.button = fire;
      }
      li.append(el('span', 'key', s.key), name, ctl);
      // After T or S, a tap anywhere on the row chooses the sound instead of its own action.
      li.addEventListener('click', (e) => {
        if (!mode) return;
        e.preventDefault();
        e.stopPropagation();
        chooseInMode(i);
      }, true);
      list.append(li);
      controls.push(c);
    });
    $('wiring').replaceChildren();
  };

  const drawLamps = (byte) => {
    const row = $('lamps');
    if (row.childElementCount !== 8) {
      row.replaceChildren();
      for (let i = 0; i < 8; i++) row.append(el('span', 'lamp', 'D' + i));
    }
    for (let i = 0; i < 8; i++) {
      const on = ((byte >> i) & 1) === 1;
      row.children[i].classList.toggle('on', on);
      row.children[i].title = 'D' + i + (on ? ' high' : ' low');
    }
  };

  // A fire's time left, from when the page saw it go on; a pulse toggled on
  // by T outlasts it and reads plain "on".
  let ticking = 0;
  const tick = () => {
    let any = false;
    const now = performance.now();
    for (const c of controls) {
      if (!c.hold) continue;
      if (!c.firing) {
        c.hold.textContent = holdText(c.sound);
        continue;
      }
      const left = c.firing - now;
      c.hold.textContent = left > 0 ? holdText(c.sound) + ', ' + fmtMs(left) + ' left' : holdText(c.sound) + ', on';
      any = any || left > 0;
    }
    ticking = any ? setTimeout(tick, 100) : 0;
  };

  let drawn = -1;
  const render = () => {
    const b = board();
    $('menu').hidden = !(b === null || showMenu);
    $('board').hidden = b === null || showMenu;
    if (!b) return;
    if (drawn !== state.board) {
      drawBoard(b);
      drawn = state.board;
    }
    drawLamps(state.lines);
    let firing = false;
    state.values.forEach((v, i) => {
      const c = controls[i];
      if (!c) return;
      c.value.textContent = '[' + String(v).padStart(4, ' ') + ']';
      c.row.classList.toggle('on', v !== 0);
      if (c.sound.kind === 'toggle') {
        c.button.setAttribute('aria-checked', v ? 'true' : 'false');
        c.button.textContent = v ? 'On' : 'Off';
      } else if (c.sound.kind !== 'value') {
        c.button.classList.toggle('on', v !== 0);
        if (v !== 0 && !c.firing) { c.firing = performance.now() + fireMs(c.sound); firing = true; }
        if (v === 0 && c.firing) { c.firing = 0; firing = true; }
      }
    });
    if (firing && !ticking) tick();
    $('sweep-run').disabled = ended || state.sweeping;
    $('sweep-stop').disabled = ended || !state.sweeping;
  };

  // Numbered by step, the first this page saw 1, the newest on top; a
  // number never changes once shown.
  const addStep = (s) => {
    const list = $('steps');
    const t = s.action + (s.key ? ' ' + s.key + ' ' + s.sound : '') + (s.value !== undefined ? ' = ' + s.value : '') +
      (s.length !== undefined ? ' ' + s.length + ' s' : '') + '  @' + s.t.toFixed(3);
    const li = el('li');
    li.append(el('span', 'n', ++steps + '.'), el('span', null, t));
    list.prepend(li);
    while (list.childElementCount > 60) list.lastChild.remove();
  };

  // The wiring sheet as the program prints it, drawn as a table that a
  // phone's width reflows into one block per sound; text that is not in the
  // sheet's shape is shown as it came.
  const ACTIONS = ['pulse', 'toggle', 'burst', 'set'];
  const drawWiring = (sheet) => {
    const box = $('wiring');
    box.replaceChildren();
    const lines = sheet.replace(/\n+$/, '').split('\n');
    const head = lines.findIndex((l) => /^Key\s+Name\s+Action\s+Hold ms\s/.test(l));
    const rows = [];
    let i = head + 1;
    for (; head >= 0 && i < lines.length && lines[i].trim() !== ''; i++) {
      const w = lines[i].trim().split(/\s+/);
      if (w[0] === 'burst:' && rows.length) {
        rows[rows.length - 1].burst = lines[i].trim();
        continue;
      }
      const action = w.length - 9;
      if (w.length < 11 || !/^\d+$/.test(w[0]) || !ACTIONS.includes(w[action])) break;
      rows.push({ cells: [w[0], w.slice(1, action).join(' '), ...w.slice(action)] });
    }
    const names = head < 0 ? [] : lines[head].trim().replace('Hold ms', 'Hold_ms').split(/ +/).map((n) => n.replace('_', ' '));
    if (rows.length === 0 || rows.some((r) => r.cells.length !== names.length) || (i < lines.length && lines[i].trim() !== '')) {
      box.append(el('pre', 'sheet-text', sheet));
      return;
    }
    const title = el('p', 'sheet-title', lines[0]);
    const chans = el('ul', 'sheet-channels');
    lines.slice(1, head).forEach((l) => chans.append(el('li', null, l.trim())));
    const table = el('table', 'sheet');
    const tr = el('tr');
    names.forEach((n) => tr.append(el('th', null, n)));
    const thead = el('thead');
    thead.append(tr);
    const tbody = el('tbody');
    for (const r of rows) {
      const row = el('tr');
      r.cells.forEach((t, k) => {
        const td = el('td', 'c-' + names[k].split(' ')[0].toLowerCase(), t);
        td.dataset.label = names[k];
        if (t === '-') td.classList.add('none');
        row.append(td);
      });
      tbody.append(row);
      if (r.burst) {
        const b = el('tr', 'burst');
        const td = el('td', null, r.burst);
        td.colSpan = names.length;
        b.append(td);
        tbody.append(b);
      }
    }
    table.append(thead, tbody);
    const notes = lines.slice(i).join(' ').replace(/\s+/g, ' ').trim();
    box.append(title, chans, table);
    if (notes) box.append(el('p', 'sheet-notes', notes));
  };

  // A listened sweep's report: while it runs the rows so far ('hearing',
  // provisional: measured on the capture up to then), at its end the
  // report that replaces them, and its spectrogram.
  const HEARD_COLUMNS = ['Step', 'Sound', 'Result', 'Above floor', 'Action', 'Reference'];
  const showHeard = (m, provisional) => {
    $('heard').hidden = false;
    $('heard').classList.toggle('provisional', provisional);
    const rows = $('heard-steps');
    rows.replaceChildren();
    const r = m.report;
    const errors = (m.errors || []).join('; ');
    const summary = $('heard-summary');
    summary.replaceChildren();
    if (!r) {
      summary.textContent = 'Nothing was captured' + (errors ? ': ' + errors : '.');
    } else {
      const heard = r.steps.filter((s) => s.result === 'heard').length;
      // The source on a line of its own: a capture's path may be long.
      summary.append(el('span', 'source', (provisional ? 'Listening on ' : 'Listened on ') + r.listen + ':'), ' ');
      summary.append(provisional
        ? 'so far ' + heard + ' of ' + r.steps.length + ' steps heard, noise floor ' +
          r.floor_dbfs + ' dBFS. Provisional: the report at the sweep\'s end replaces these rows.'
        : heard + ' of ' + r.steps.length + ' steps heard, noise floor ' + r.floor_dbfs + ' dBFS.' + (errors ? ' ' + errors : ''));
      r.steps.forEach((s) => {
        const tr = el('tr', [s.result === 'heard' ? 'on' : '', provisional ? 'provisional' : ''].join(' ').trim() || null);
        if (provisional) tr.title = 'Provisional: measured on the capture so far';
        [String(s.step), (s.key ? s.key + ' ' : '') + s.sound, s.result,
          s.above_floor_db === null ? '-' : s.above_floor_db + ' dB', s.action,
          s.reference === undefined ? '' : s.reference + (s.reasons && s.reasons.length ? ': ' + s.reasons.join(', ') : '')]
          .forEach((t, k) => {
            const td = el('td', 'h-' + k, t);
            td.dataset.label = HEARD_COLUMNS[k];
            tr.append(td);
          });
        rows.append(tr);
      });
    }
    const img = $('spectrogram');
    img.hidden = true;
    if (provisional || !m.spectrogram) return;
    fetch('/api/spectrogram.png', { headers: auth(), cache: 'no-store' })
      .then((res) => (res.ok ? res.blob() : Promise.reject(new Error('HTTP ' + res.status))))
      .then((blob) => new Promise((resolve) => {
        // A data: address: the page's policy allows no blob: images.
        const f = new FileReader();
        f.onload = () => resolve(f.result);
        f.readAsDataURL(blob);
      }))
      .then((src) => { img.src = src; img.hidden = false; })
      .catch((e) => notice('The spectrogram did not load: ' + e.message));
  };

  // ---- Input ----

  // The terminal's keys: a sound's key, T or S then a key, I; at the menu a board's key.
  document.addEventListener('keydown', (e) => {
    if (ended || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
    const k = e.key.length === 1 ? e.key.toUpperCase() : e.key;
    const b = board();
    if (k === 'Escape') { setMode(null); return; }
    if (!b || showMenu) {
      const n = Number(k);
      if (/^[0-7]$/.test(k) && n < boards.length) {
        showMenu = false;
        send({ cmd: 'board', board: n });
        e.preventDefault();
      }
      return;
    }
    if (e.target instanceof HTMLButtonElement && (k === 'Enter' || k === ' ')) return;
    const i = b.sounds.findIndex((s) => s.key === k);
    if (mode) {
      if (i < 0) return;
      e.preventDefault();
      chooseInMode(i);
      return;
    }
    if (k === 'T' || k === 'S') { setMode(k); e.preventDefault(); return; }
    if (k === 'I') { send({ cmd: 'silence' }); e.preventDefault(); return; }
    if (i < 0) return;
    e.preventDefault();
    if (b.sounds[i].kind === 'value') valueEntry(i);
    else send({ cmd: 'key', key: k });
  });

  $('silence').addEventListener('click', () => send({ cmd: 'silence' }));
  $('mode-i').addEventListener('click', () => { setMode(null); send({ cmd: 'silence' }); });
  $('mode-t').addEventListener('click', () => setMode(mode === 'T' ? null : 'T'));
  $('mode-s').addEventListener('click', () => setMode(mode === 'S' ? null : 'S'));
  $('to-menu').addEventListener('click', () => { showMenu = true; render(); });
  $('sweep-run').addEventListener('click', () => send({ cmd: 'sweep', dwell: $('dwell').value, pause: $('pause').value }));
  $('sweep-stop').addEventListener('click', () => send({ cmd: 'stop' }));
  $('download').addEventListener('click', () => {
    fetch('/api/run.tar', { headers: auth(), cache: 'no-store' })
      .then((r) => { if (!r.ok) throw new Error('HTTP ' + r.status); return r.blob(); })
      .then((blob) => {
        const a = el('a');
        a.href = URL.createObjectURL(blob);
        a.download = 'kvbench-run.tar';
        document.body.append(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      })
      .catch((e) => notice('The download failed: ' + e.message));
  });
  $('wiring-box').addEventListener('toggle', () => {
    if (!$('wiring-box').open || !state || state.board === null) return;
    api('/api/wiring?board=' + state.board).then((w) => drawWiring(w.sheet)).catch((e) => notice(e.message));
  });
  for (const id of ['dwell', 'pause']) {
    for (const t of ['250ms', '500ms', '1s', '2s', '5s']) {
      const o = el('option', null, t);
      o.value = t;
      if (t === '1s') o.selected = true;
      $(id).append(o);
    }
  }

  // ---- Start, and start again with a new token ----

  const start = (again) => {
    forget();
    if (!again) tries = 0;
    down = '';
    if (!token) {
      askForToken('No token: open the address the program printed (it ends in #token=…), or paste it here.');
      return;
    }
    $('token-form').hidden = true;
    notice('');
    link('connecting…');
    api('/api/boards').then((j) => {
      boards = j.boards;
      boardsText = JSON.stringify(j.boards);
      drawn = -1;
      drawMenu();
      render();
      connect();
    }).catch((e) => {
      if (e.token) return askForToken('The program refused the token: paste the address it printed (it ends in #token=…) or the token.');
      notice('The program does not answer (' + (e.name === 'TimeoutError' ? 'nothing in ' + GIVE_UP_MS / 1000 + ' s' : e.message) + '): retrying…');
      link('no answer: retrying…', true);
      clearTimeout(retryTimer);
      retryTimer = setTimeout(() => start(true), RETRY_MS[Math.min(tries++, RETRY_MS.length - 1)]);
    });
  };
  const useToken = (t) => {
    token = t;
    sessionStorage.setItem('kvbench-token', t);
    start();
  };
  window.addEventListener('hashchange', () => {
    if (takeHashToken()) useToken(sessionStorage.getItem('kvbench-token'));
  });
  $('token-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const t = tokenIn($('token-input').value);
    if (!t) { notice('That is not a token: it is the hex digits after #token= in the printed address.'); return; }
    $('token-input').value = '';
    useToken(t);
  });

  setMode(null);
  start();
})();
