#!/usr/bin/env node
// Scripted socket.io 4 server for the client's integration tests and benchmark.
//
// Options: --port N (0 picks a free one) --pingInterval ms --pingTimeout ms
//          --connectTimeout ms --maxPayload bytes
// Writes one JSON object per line on stdout (first {"type":"listening","port":N}) and reads
// one JSON command per line on stdin. Binary values cross the pipe as {"$bin":"<hex>"}.
// Commands: emit {nsp, event, args, ack, seq, repeat}, disconnect {nsp}, drop, raw {data},
// stats {seq}, hold {event} (answers to that event wait), release {event} (sends them, in
// order, and stops holding), close.
//
// Namespaces "/" and "/teacher" log every connection, event and disconnect, and acknowledge
// an event that asks for it with the event's own arguments. "/bench" only counts and answers.
"use strict";

const http = require("http");
const { Server } = require("socket.io");
const readline = require("readline");

const opts = { port: 0, pingInterval: 25000, pingTimeout: 20000, connectTimeout: 45000, maxPayload: 1e6 };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, "");
  if (!(key in opts)) {
    process.stderr.write(`unknown option ${process.argv[i]}\n`);
    process.exit(2);
  }
  opts[key] = Number(process.argv[i + 1]);
}

function log(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function toWire(value) {
  if (Buffer.isBuffer(value) || value instanceof ArrayBuffer || ArrayBuffer.isView(value))
    return { $bin: Buffer.from(value).toString("hex") };
  if (Array.isArray(value)) return value.map(toWire);
  if (value && typeof value === "object") {
    const out = {};
    for (const k of Object.keys(value)) out[k] = toWire(value[k]);
    return out;
  }
  return value;
}

function fromWire(value) {
  if (Array.isArray(value)) return value.map(fromWire);
  if (value && typeof value === "object") {
    if (typeof value.$bin === "string" && Object.keys(value).length === 1) return Buffer.from(value.$bin, "hex");
    const out = {};
    for (const k of Object.keys(value)) out[k] = fromWire(value[k]);
    return out;
  }
  return value;
}

const httpServer = http.createServer();
const io = new Server(httpServer, {
  pingInterval: opts.pingInterval,
  pingTimeout: opts.pingTimeout,
  connectTimeout: opts.connectTimeout,
  maxHttpBufferSize: opts.maxPayload,
});

// Engine-level view of what the client really sends.
const stats = { clientPings: 0, pongs: 0, engineConnections: 0, connects: {} };
io.engine.on("connection", (raw) => {
  stats.engineConnections++;
  const perNsp = (stats.connects[raw.id] = {});
  log({ type: "engine", id: raw.id, query: raw.request.url });
  raw.on("packet", (p) => {
    if (p.type === "ping") {
      stats.clientPings++;
      log({ type: "clientping" });
    } else if (p.type === "pong") {
      stats.pongs++;
    } else if (p.type === "message" && typeof p.data === "string" && p.data[0] === "0") {
      const m = /^0(\/[^,]*)?/.exec(p.data);
      const nsp = (m && m[1]) || "/";
      perNsp[nsp] = (perNsp[nsp] || 0) + 1;
    }
  });
  const ws = raw.transport && raw.transport.socket;
  if (ws && typeof ws.on === "function")
    ws.on("close", (code, reason) => log({ type: "wsclose", code, reason: String(reason) }));
});

for (const name of ["/", "/teacher"]) {
  io.of(name).on("connection", (socket) => {
    log({ type: "connection", nsp: name, id: socket.id });
    socket.onAny((event, ...args) => {
      const ack = typeof args[args.length - 1] === "function" ? args.pop() : null;
      log({ type: "event", nsp: name, event, args: toWire(args), ack: !!ack });
      if (!ack) return;
      if (held[event]) held[event].push(() => ack(...args));
      else ack(...args);
    });
    socket.on("disconnect", (reason) => log({ type: "disconnect", nsp: name, reason }));
  });
}

const held = {}; // event -> answers waiting for release

let benchCount = 0;
io.of("/bench").on("connection", (socket) => {
  socket.on("bench_event", () => benchCount++);
  socket.on("bench_ack", (...args) => {
    const ack = args[args.length - 1];
    if (typeof ack === "function") ack();
  });
  socket.on("bench_count", (ack) => {
    if (typeof ack === "function") ack(benchCount);
    benchCount = 0;
  });
});

function sockets(nsp) {
  return [...io.of(nsp || "/").sockets.values()];
}

const commands = {
  emit(c) {
    const args = fromWire(c.args || []);
    for (const s of sockets(c.nsp)) {
      for (let i = 0; i < (c.repeat || 1); i++) {
        if (c.ack) s.emit(c.event, ...args, (...res) => log({ type: "ack", seq: c.seq, args: toWire(res) }));
        else s.emit(c.event, ...args);
      }
    }
  },
  disconnect(c) {
    for (const s of sockets(c.nsp)) s.disconnect(false);
  },
  // Ends every engine connection at the transport, with no namespace disconnect before it.
  drop() {
    for (const client of Object.values(io.engine.clients)) client.close();
  },
  // A raw engine.io message frame ("4" + data) to every connection: hostile input tests.
  raw(c) {
    for (const client of io.engine.clients ? Object.values(io.engine.clients) : []) client.write(c.data);
  },
  hold(c) {
    held[c.event] = held[c.event] || [];
    log({ type: "holding", event: c.event });
  },
  release(c) {
    const answers = held[c.event] || [];
    delete held[c.event];
    for (const answer of answers) answer();
    log({ type: "released", event: c.event, answers: answers.length });
  },
  stats(c) {
    let maxConnectsPerNsp = 0;
    for (const id of Object.keys(stats.connects))
      for (const n of Object.keys(stats.connects[id])) maxConnectsPerNsp = Math.max(maxConnectsPerNsp, stats.connects[id][n]);
    log({ type: "stats", seq: c.seq, ...stats, maxConnectsPerNsp });
  },
  close() {
    io.close(() => {
      log({ type: "closed" });
      process.exit(0);
    });
  },
};

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let c;
  try {
    c = JSON.parse(line);
  } catch (e) {
    process.stderr.write(`bad command: ${line}\n`);
    return;
  }
  const f = commands[c.cmd];
  if (f) f(c);
  else process.stderr.write(`unknown command: ${c.cmd}\n`);
});
process.stdin.on("end", () => process.exit(0));

httpServer.listen(opts.port, "127.0.0.1", () => log({ type: "listening", port: httpServer.address().port }));
