'use strict';
// Whiteboard operation endpoint for tests: HTTP/1.1 with Node's http module, keep-alive.
//
//   node server.js [--host 127.0.0.1] [--port 0] [--quiet]
//
// Prints one JSON line per event on stdout: {"type":"listening","port":N} first, then per
// request {"type":"request","seq","method","url","headers","body","json","arrival","end",
// "answer","peer"}: headers as received (raw pairs), the raw body, JSON.parse of it (null when
// it is no JSON), arrival and end of the body in ms since the server started, the client's
// port (one per connection). A held request is
// announced by {"type":"held","seq"}; each answer as it is given by {"type":"answered","seq",
// "kind","at"}.
// With --quiet no request lines are printed; a running digest of the bodies is kept instead.
//
// stdin takes one JSON command per line:
//   {"cmd":"answer","kind":K[,"text":T]}  queues the answer for the next request without one;
//       K is "text" (200 with T), "empty" (200, no body), "204", "500" or any other status
//       code of three digits (that status with T or the status's own words), "reset" (socket
//       destroyed), "hold" (kept until released, then 200 with T or "held"), "chunked" (200
//       with T in two chunks), "close" (200 with T and "Connection: close"), "drop" (200 with T,
//       kept alive, then the connection is closed), "raw" (T written as it is, connection kept
//       open and never used again), "raw-close" (T written as it is, then the connection
//       closed) or "stale" (200 with T, kept alive, then closed as an idle connection may be at
//       any time: at the next request on it, before that request is read; announced by
//       {"type":"stale-closed","peer"} instead of a request line). The raw kinds script answers
//       that no HTTP library would give.
//   {"cmd":"default","kind":K[,"text":T]} the answer when the queue is empty (200 "ok" at first).
//   {"cmd":"release"}                   answers the oldest held request.
//   {"cmd":"sync","n":N}                prints {"type":"synced","n"}: every line printed before
//                                       it (a request's, before its answer) has been read.
//   {"cmd":"digest"}                    prints {"type":"digest","count","sha256"} of the bodies
//                                       so far in arrival order, and starts a new digest.
// The server exits when stdin ends.
const http = require('http');
const crypto = require('crypto');

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.lastIndexOf('--' + name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const host = option('host', '127.0.0.1');
const port = Number(option('port', '0'));
const quiet = args.includes('--quiet');
const started = process.hrtime.bigint();

function now() {
  return Number(process.hrtime.bigint() - started) / 1e6;
}
function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const answers = [];
let fallback = { kind: 'text', text: 'ok' };
const held = [];
let seq = 0;
let digest = crypto.createHash('sha256');
let digestCount = 0;

function answer(res, kind, text, mine) {
  if (!quiet) emit({ type: 'answered', seq: mine, kind, at: now() });
  switch (kind) {
    case 'text': res.writeHead(200, { 'Content-Type': 'text/plain' }); res.end(text === undefined ? 'ok' : text); break;
    case 'empty': res.writeHead(200, { 'Content-Length': '0' }); res.end(); break;
    case '204': res.writeHead(204); res.end(); break;
    case '500': res.writeHead(500, { 'Content-Type': 'text/plain' }); res.end(text === undefined ? 'failed' : text); break;
    case 'reset': res.socket.destroy(); break;
    case 'chunked': {
      const t = text === undefined ? 'ok' : text;
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.write(t.slice(0, t.length >> 1));
      res.end(t.slice(t.length >> 1));
      break;
    }
    case 'close': res.writeHead(200, { 'Content-Type': 'text/plain', Connection: 'close' }); res.end(text === undefined ? 'ok' : text); break;
    case 'drop': {
      const socket = res.socket;  // detached from res once it has finished
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(text === undefined ? 'ok' : text, () => socket.destroy());
      break;
    }
    case 'stale': {
      // Closed only once the client has sent on it again, so the client surely reuses it.
      res.socket.closeAtNextRequest = true;
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(text === undefined ? 'ok' : text);
      break;
    }
    case 'raw': res.socket.write(text || ''); break;
    // Destroyed, not half-closed: a request sent on after this must never be read.
    case 'raw-close': { const socket = res.socket; socket.write(text || '', () => socket.destroy()); break; }
    default:
      if (/^[1-9][0-9][0-9]$/.test(kind)) {
        res.writeHead(Number(kind), { 'Content-Type': 'text/plain' });
        res.end(text === undefined ? http.STATUS_CODES[kind] || '' : text);
        break;
      }
      res.writeHead(400); res.end('unknown answer ' + kind);
  }
}

const server = http.createServer((req, res) => {
  if (req.socket.closeAtNextRequest) {
    emit({ type: 'stale-closed', peer: req.socket.remotePort });
    req.socket.destroy();
    return;
  }
  const arrival = now();
  const mine = ++seq;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks);
    const body = raw.toString('utf8');
    const plan = answers.length ? answers.shift() : fallback;
    if (quiet) {
      digest.update(raw);
      digest.update('\n');
      ++digestCount;
    } else {
      let json = null;
      try { json = JSON.parse(body); } catch (e) { json = null; }
      const headers = [];
      for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      emit({ type: 'request', seq: mine, method: req.method, url: req.url, headers, body, json,
        arrival, end: now(), answer: plan.kind, peer: req.socket.remotePort });
    }
    if (plan.kind === 'hold') {
      held.push({ res, text: plan.text, seq: mine });
      emit({ type: 'held', seq: mine });
      return;
    }
    answer(res, plan.kind, plan.text, mine);
  });
});
server.keepAliveTimeout = 60000;

let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (data) => {
  pending += data;
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, nl).trim();
    pending = pending.slice(nl + 1);
    if (!line) continue;
    let cmd;
    try { cmd = JSON.parse(line); } catch (e) { emit({ type: 'error', what: 'bad command', line }); continue; }
    if (cmd.cmd === 'answer') {
      answers.push({ kind: cmd.kind, text: cmd.text });
    } else if (cmd.cmd === 'default') {
      fallback = { kind: cmd.kind, text: cmd.text };
    } else if (cmd.cmd === 'release') {
      const h = held.shift();
      if (h) answer(h.res, 'text', h.text === undefined ? 'held' : h.text, h.seq);
      emit({ type: 'released', ok: !!h });
    } else if (cmd.cmd === 'sync') {
      // Lines go out in order: once this one is read, every earlier request line has been too.
      emit({ type: 'synced', n: cmd.n });
    } else if (cmd.cmd === 'digest') {
      emit({ type: 'digest', count: digestCount, sha256: digest.digest('hex') });
      digest = crypto.createHash('sha256');
      digestCount = 0;
    } else {
      emit({ type: 'error', what: 'unknown command', line });
    }
  }
});
process.stdin.on('end', () => process.exit(0));

server.listen(port, host, () => emit({ type: 'listening', port: server.address().port }));
