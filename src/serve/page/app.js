// SPDX-License-Identifier: GPL-3.0-or-later
// The bench page: draws the board the program drives and turns clicks and
// keys into API commands. Every text is inserted as text, never as HTML.
'use strict';

(() => {
  // The token comes in the address's fragment, which is never sent to the
  // server; it is kept for this tab and taken out of the address bar.
  const fromHash = new URLSearchParams(location.hash.slice(1)).get('token');
  if (fromHash) {
    sessionStorage.setItem('kvbench-token', fromHash);
    history.replaceState(null, '', location.pathname);
  }
  const token = sessionStorage.getItem('kvbench-token') || '';

  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  let boards = [];
  let state = null;        // the program's board, as the last state message says
  let showMenu = false;    // the menu asked for while a board is shown
  let mode = null;         // 'T' or 'S' after those keys, as at the terminal's prompt
  let ws = null;
  let ended = false;
  let retry = 250;
  let seq = 0;
  // This page's own ids, so it tells its user only of its own commands' refusals.
  const pageId = Math.random().toString(36).slice(2, 8);
  const controls = [];     // per sound: {row, value, button, input}

  const notice = (text) => {
    const n = $('notice');
    n.textContent = text || '';
    n.hidden = !text;
  };

  const api = (path) =>
    fetch(path, { headers: { Authorization: 'Bearer ' + token }, cache: 'no-store' }).then((r) => {
      if (!r.ok) throw new Error(r.status === 401 ? 'The token is missing or wrong: open the address the program printed.' : 'HTTP ' + r.status);
      return r.json();
    });

  // Commands go over the WebSocket; before it is up, as a POST.
  const send = (cmd) => {
    cmd.id = pageId + '-' + (++seq);
    const text = JSON.stringify(cmd);
    if (ws && ws.readyState === WebSocket.OPEN && ws.authed) {
      ws.send(text);
      return;
    }
    fetch('/api/command', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: text,
    }).then((r) => (r.ok ? null : r.json().then((j) => notice(j.error))));
  };

  const board = () => (state && state.board !== null ? boards[state.board] : null);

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
      name.append(document.createTextNode(s.name), value);
      const ctl = el('span', 'ctl');
      const c = { row: li, value, button: null, input: null, sound: s };
      if (s.kind === 'value') {
        const input = el('input');
        input.type = 'number';
        input.min = '0';
        input.max = String(s.max);
        input.inputMode = 'numeric';
        input.setAttribute('aria-label', s.name + ' value, 0 to ' + s.max);
        const set = el('button', 'set', 'Set');
        set.type = 'button';
        set.title = 'at most ' + s.max;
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
        const fire = el('button', 'fire', s.kind === 'burst' ? 'Burst' : 'Fire');
        fire.type = 'button';
        fire.title = s.kind + ', on for ' + s.hold_ms.toFixed(1) + ' ms';
        fire.setAttribute('aria-label', (s.kind === 'burst' ? 'Burst ' : 'Fire ') + s.name);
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
    $('wiring').textContent = '';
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
      }
    });
    $('sweep-run').disabled = state.sweeping;
    $('sweep-stop').disabled = !state.sweeping;
  };

  const addStep = (s) => {
    const list = $('steps');
    const t = s.action + (s.key ? ' ' + s.key + ' ' + s.sound : '') + (s.value !== undefined ? ' = ' + s.value : '') +
      (s.length !== undefined ? ' ' + s.length + ' s' : '') + '  @' + s.t.toFixed(3);
    list.prepend(el('li', null, t));
    while (list.childElementCount > 60) list.lastChild.remove();
  };

  // A listened sweep's report: while it runs the rows so far ('hearing',
  // provisional: measured on the capture up to then), at its end the
  // report that replaces them, and its spectrogram.
  const showHeard = (m, provisional) => {
    $('heard').hidden = false;
    $('heard').classList.toggle('provisional', provisional);
    const rows = $('heard-steps');
    rows.replaceChildren();
    const r = m.report;
    const errors = (m.errors || []).join('; ');
    if (!r) {
      $('heard-summary').textContent = 'Nothing was captured' + (errors ? ': ' + errors : '.');
    } else {
      const heard = r.steps.filter((s) => s.result === 'heard').length;
      $('heard-summary').textContent = provisional
        ? 'Listening on ' + r.listen + ': so far ' + heard + ' of ' + r.steps.length + ' steps heard, noise floor ' +
          r.floor_dbfs + ' dBFS. Provisional: the report at the sweep\'s end replaces these rows.'
        : 'Listened on ' + r.listen + ': ' + heard + ' of ' + r.steps.length +
          ' steps heard, noise floor ' + r.floor_dbfs + ' dBFS.' + (errors ? ' ' + errors : '');
      r.steps.forEach((s) => {
        const tr = el('tr', [s.result === 'heard' ? 'on' : '', provisional ? 'provisional' : ''].join(' ').trim() || null);
        if (provisional) tr.title = 'Provisional: measured on the capture so far';
        // The result beside the sound: on a phone's width the columns after it scroll.
        [String(s.step), (s.key ? s.key + ' ' : '') + s.sound, s.result,
          s.above_floor_db === null ? '-' : s.above_floor_db + ' dB', s.action,
          s.reference === undefined ? '' : s.reference + (s.reasons && s.reasons.length ? ': ' + s.reasons.join(', ') : '')]
          .forEach((t) => tr.append(el('td', null, t)));
        rows.append(tr);
      });
    }
    const img = $('spectrogram');
    img.hidden = true;
    if (provisional || !m.spectrogram) return;
    fetch('/api/spectrogram.png', { headers: { Authorization: 'Bearer ' + token }, cache: 'no-store' })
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

  const end = (why) => {
    ended = true;
    const bar = el('div', 'ended', 'The program has ended' + (why ? ' (' + why + ')' : '') + ': the board was silenced.');
    document.body.append(bar);
    document.querySelectorAll('button, input, select').forEach((e) => { e.disabled = true; });
    $('link').textContent = 'ended';
    $('link').classList.add('down');
  };

  const connect = () => {
    const sock = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/events');
    ws = sock;
    sock.onopen = () => sock.send(JSON.stringify({ token }));
    sock.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'hello') {
        sock.authed = true;
        retry = 250;
        $('link').textContent = 'connected';
        $('link').classList.remove('down');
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
        sock.bye = m.why;
      }
    };
    sock.onclose = () => {
      if (sock.bye !== undefined && sock.bye !== 'no valid token') return end(sock.bye);
      if (sock.bye === 'no valid token') {
        notice('The token is missing or wrong: open the address the program printed.');
        return;
      }
      if (ended) return;
      $('link').textContent = 'reconnecting…';
      $('link').classList.add('down');
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 5000);
    };
  };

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
    fetch('/api/run.tar', { headers: { Authorization: 'Bearer ' + token }, cache: 'no-store' })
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
    api('/api/wiring?board=' + state.board).then((w) => { $('wiring').textContent = w.sheet; }).catch((e) => notice(e.message));
  });
  for (const id of ['dwell', 'pause']) {
    for (const t of ['250ms', '500ms', '1s', '2s', '5s']) {
      const o = el('option', null, t);
      o.value = t;
      if (t === '1s') o.selected = true;
      $(id).append(o);
    }
  }

  setMode(null);
  if (!token) {
    notice('No token: open the address the program printed (it ends in #token=…).');
    $('link').textContent = 'no token';
    return;
  }
  api('/api/boards').then((j) => {
    boards = j.boards;
    drawMenu();
    render();
    connect();
  }).catch((e) => notice(e.message));
})();
