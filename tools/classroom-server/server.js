#!/usr/bin/env node
// Scripted classroom server on the socket.io 4 server: the teacher's namespace "/teacher" with
// every request the client sends and every push it handles, fed from a small data file.
//
// Options: --host H (127.0.0.1) --port N (9092; 0 picks a free one) --data FILE (data.json
//          beside this script) --control (read commands from stdin; exit when stdin ends)
//          --hold E (hold every answer to E from the start, as the hold command; repeatable)
//          --log-passwords (log passwords as sent; without it every "password" value in a
//          logged request, and the storage credentials' secret and token in a logged answer,
//          read "***", since the log outlives the lesson)
//
// stdout: one JSON object per line: {"type":"listening","port":N} first, then
//   {"type":"connection"|"disconnect", nsp, id}
//   {"type":"event", event, argc, args, types, ack, courseId}   courseId: the course the socket
//       has joined (null: none); types: kind of each key of an object
//       argument ("integer", "double", "string", "boolean", "null", "array", "object"), or the
//       kind of a non-object argument
//   {"type":"answered", event, args}
//
// Commands (one JSON object per line on stdin, with --control):
//   {"cmd":"push","event":E,"args":[...]}     emit E to every "/teacher" socket (no "args": no argument)
//   {"cmd":"answer","event":E,"reply":[...],"times":n,"quiet":b}  answer the next n requests E with
//                                               these acknowledgement arguments instead of the real
//                                               ones; quiet: their "answered" lines leave out args
//   {"cmd":"delay","event":E,"ms":n}           hold every answer to E for n ms (0: answer at once)
//   {"cmd":"hold","event":E}                   hold every answer to E until released
//   {"cmd":"release","event":E}                send the held answers to E in order, stop holding
//   {"cmd":"setCourse","id":I,"endInMs":n,"startInMs":m}  course times relative to now
//   {"cmd":"endNamespace"}                     the server leaves every "/teacher" socket
//   {"cmd":"closeConnection"}                  the server disconnects every "/teacher" client and
//                                               closes its connection properly
//   {"cmd":"drop","keepSessions":b}            close every connection without a goodbye; with
//                                               keepSessions the next "/teacher" connection goes on
//                                               with the login and course of the last one dropped
//   {"cmd":"close"}                            stop the server
//   {"cmd":"burst","event":E,"count":n,"args":[...]}  emit E n times at once, "$i" in args
//                                               standing for the emit's index (0..n-1)
// Anywhere in "args"/"reply", {"$repeat":{"count":n,"item":X}} expands to n copies of X, with
// every string "$i" inside X replaced by the copy's index (a number) and "$i" in longer strings
// by its digits.
"use strict";

const fs = require("fs");
const http = require("http");
const path = require("path");
const readline = require("readline");
const { Server } = require("socket.io");

const opts = { host: "127.0.0.1", port: 9092, data: path.join(__dirname, "data.json"), control: false, logPasswords: false };
const held = {}; // event -> [send] while answers to it are held
for (let i = 2; i < process.argv.length; i++) {
  const key = process.argv[i].replace(/^--/, "");
  if (key === "control") opts.control = true;
  else if (key === "log-passwords") opts.logPasswords = true;
  else if (key === "hold" && i + 1 < process.argv.length) held[process.argv[++i]] = [];
  else if (key in opts && i + 1 < process.argv.length) opts[key] = key === "port" ? Number(process.argv[++i]) : process.argv[++i];
  else {
    process.stderr.write(`unknown option ${process.argv[i]}\n`);
    process.exit(2);
  }
}

function log(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

// Arguments and answers as the log shows them: every password, secret and token masked.
function loggable(value) {
  if (opts.logPasswords || !value || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map(loggable);
  const out = {};
  for (const k of Object.keys(value)) out[k] = /password|secret|token/i.test(k) ? "***" : loggable(value[k]);
  return out;
}

const data = JSON.parse(fs.readFileSync(opts.data, "utf8"));
const now = Date.now();
const minute = 60 * 1000;
const courses = (data.courses || []).map((c) => ({
  id: c.id,
  name: c.name,
  cover: c.cover,
  startTime: now + (c.startOffsetMinutes || 0) * minute,
  endTime: now + (c.endOffsetMinutes || 60) * minute,
  viewUrl: c.viewUrl,
  announce: c.announce || "",
  pushCdnList: c.pushCdnList || [],
}));
const students = (data.students || []).map((s, i) => ({ ...s, loginTime: now - i * minute, sessionId: `session-${s.id}` }));
const puzzles = (data.puzzles || []).map((p) => ({ createTime: now, ...p, replyList: (p.replyList || []).map((r) => ({ createTime: now, ...r })) }));
const examinations = (data.examinations || []).map((e) => ({ createTime: now, ...e }));
let nextId = 100000;

function kind(v) {
  if (v === null || v === undefined) return "null";
  if (Array.isArray(v)) return "array";
  if (typeof v === "number") return Number.isInteger(v) ? "integer" : "double";
  return typeof v;
}

function types(arg) {
  if (arg && typeof arg === "object" && !Array.isArray(arg)) {
    const out = {};
    for (const k of Object.keys(arg)) out[k] = kind(arg[k]);
    return out;
  }
  return kind(arg);
}

function expand(value, index) {
  if (typeof value === "string" && index !== undefined) return value === "$i" ? index : value.split("$i").join(String(index));
  if (Array.isArray(value)) {
    const out = [];
    for (const v of value) {
      if (v && typeof v === "object" && v.$repeat) {
        for (let i = 0; i < v.$repeat.count; i++) out.push(expand(v.$repeat.item, i));
      } else out.push(expand(v, index));
    }
    return out;
  }
  if (value && typeof value === "object") {
    if (value.$repeat) return expand([value], index);
    const out = {};
    for (const k of Object.keys(value)) out[k] = expand(value[k], index);
    return out;
  }
  return value;
}

const ok = (value) => (value === undefined ? [{ code: 0 }] : [{ code: 0, value }]);
const refused = (code) => [{ code }];
const loggedIn = (socket) => !!socket.data.account;
const courseOf = (id) => courses.find((c) => c.id === id);

// The real answers. Each takes the socket and the request's argument and returns the
// acknowledgement arguments.
const handlers = {
  login(socket, arg) {
    const a = (data.accounts || []).find((x) => arg && x.userName === arg.userName && x.password === arg.password);
    if (!a) return [{ code: 1, value: "帐号或密码错误" }];
    // One login per account: the older session is told and loses it.
    for (const other of teacherSockets()) {
      if (other !== socket && other.data.account && other.data.account.userName === a.userName) {
        other.data.account = null;
        other.emit("loginConflict", 1);
      }
    }
    socket.data.account = a;
    return ok({ id: a.id, name: a.name, nickname: a.nickname, whiteBoardUrl: a.whiteBoardUrl });
  },
  joinCourse(socket, arg) {
    if (!loggedIn(socket)) return refused(401);
    const c = arg && courseOf(arg.courseId);
    if (!c) return refused(404);
    socket.data.courseId = c.id;
    return ok({ announce: c.announce, timestamp: Date.now() });
  },
  "iq/coursePage"(socket, arg) {
    if (!loggedIn(socket)) return refused(401);
    const pageSize = 10;
    const page = Math.max(1, (arg && Number.isInteger(arg.page) && arg.page) || 1);
    const slice = courses.slice((page - 1) * pageSize, page * pageSize);
    return ok({
      pageIndex: page,
      pageSize,
      pageTotal: Math.max(1, Math.ceil(courses.length / pageSize)),
      amount: courses.length,
      data: slice.map((c) => ({
        id: c.id, cover: c.cover, startTime: c.startTime, endTime: c.endTime, name: c.name, viewUrl: c.viewUrl, pushCdnList: c.pushCdnList,
      })),
    });
  },
  "iq/courseInfo"(socket) {
    const c = courseOf(socket.data.courseId);
    return c ? ok({ id: c.id, name: c.name, startTime: c.startTime, endTime: c.endTime }) : refused(404);
  },
  prolong(socket, arg) {
    const c = courseOf(socket.data.courseId);
    if (!c || !arg || !Number.isInteger(arg.second)) return refused(400);
    c.endTime += arg.second * 1000;
    return ok();
  },
  "iq/emoji": () => ok(data.emoji || []),
  "iq/examinationList"(socket, arg) {
    const page = (arg && arg.page) || 1;
    return ok({ amount: examinations.length, pageIndex: page, pageSize: 10, pageTotal: 1, startIndex: 0, data: examinations });
  },
  "iq/chanelList": () => ok(data.channels || []),
  "iq/onlineStudentList": () => ok(students),
  "iq/ossInfo": () => {
    const o = data.oss || {};
    return ok({
      expiration: Date.now() / 1000 + (o.expirationSeconds || 3600),
      accessKeyId: o.accessKeyId, accessKeySecret: o.accessKeySecret, securityToken: o.securityToken,
      uploadPath: o.uploadPath, bucket: o.bucket, endpoint: o.endpoint,
    });
  },
  "iq/puzzleList": () => ok(puzzles),
  puzzleReply(socket, arg) {
    const p = arg && puzzles.find((x) => String(x.id) === arg.puzzleId);
    if (!p) return refused(404);
    const id = nextId++;
    p.replyList.push({ id, userId: socket.data.account ? socket.data.account.id : 0, role: 3, content: arg.content, createTime: Date.now() });
    return ok(id);
  },
  puzzle(socket, arg) {
    const i = arg ? puzzles.findIndex((x) => String(x.id) === arg.id) : -1;
    if (i < 0) return refused(404);
    if (arg.operation === "2") puzzles.splice(i, 1);
    else if (arg.operation === "3") puzzles[i].content = arg.content;
    return ok();
  },
};
for (const name of ["announce", "comment", "ban", "undoBan", "banAllComment", "undoBanAllComment", "doInvite", "undoInvite", "kickout", "startExamination", "startSign"])
  handlers[name] = () => ok();

const scripted = {}; // event -> [{reply}]
const delays = {}; // event -> ms
let keptSession = null; // {account, courseId} handed to the next connection after a drop that keeps it

function teacherSockets() {
  return [...io.of("/teacher").sockets.values()];
}

const httpServer = http.createServer();
const io = new Server(httpServer, { maxHttpBufferSize: 64 * 1024 * 1024 });

io.of("/teacher").on("connection", (socket) => {
  socket.data.account = keptSession ? keptSession.account : null;
  socket.data.courseId = keptSession ? keptSession.courseId : undefined;
  log({ type: "connection", nsp: "/teacher", id: socket.id, kept: !!keptSession });
  keptSession = null;
  socket.onAny((event, ...args) => {
    const ack = typeof args[args.length - 1] === "function" ? args.pop() : null;
    const courseId = socket.data.courseId === undefined ? null : socket.data.courseId;
    log({ type: "event", event, argc: args.length, args: loggable(args), types: types(args[0]), ack: !!ack, courseId });
    if (!ack) return;
    let reply;
    let quiet = false;
    const queue = scripted[event];
    if (queue && queue.length) ({ reply, quiet } = queue.shift());
    else if (handlers[event]) reply = handlers[event](socket, args[0]);
    else reply = refused(404);
    const send = () => {
      log({ type: "answered", event, args: quiet ? undefined : loggable(reply) });
      ack(...reply);
    };
    if (held[event]) held[event].push(send);
    else if (delays[event]) setTimeout(send, delays[event]);
    else send();
  });
  socket.on("disconnect", (reason) => log({ type: "disconnect", nsp: "/teacher", id: socket.id, reason }));
});

const commands = {
  push(c) {
    const args = c.args === undefined ? [] : expand(c.args);
    for (const s of teacherSockets()) s.emit(c.event, ...args);
    log({ type: "pushed", event: c.event, sockets: teacherSockets().length });
  },
  answer(c) {
    const list = (scripted[c.event] = scripted[c.event] || []);
    for (let i = 0; i < (c.times || 1); i++) list.push({ reply: expand(c.reply || []), quiet: !!c.quiet });
    log({ type: "scripted", event: c.event });
  },
  delay(c) {
    delays[c.event] = c.ms || 0;
    log({ type: "delayed", event: c.event, ms: delays[c.event] });
  },
  hold(c) {
    held[c.event] = held[c.event] || [];
    log({ type: "holding", event: c.event });
  },
  release(c) {
    const sends = held[c.event] || [];
    delete held[c.event];
    log({ type: "released", event: c.event, answers: sends.length });
    for (const send of sends) send();
  },
  setCourse(c) {
    const course = courseOf(c.id);
    if (course) {
      const t = Date.now();
      if (c.endInMs !== undefined) course.endTime = t + c.endInMs;
      if (c.startInMs !== undefined) course.startTime = t + c.startInMs;
    }
    log({ type: "courseSet", id: c.id, found: !!course });
  },
  endNamespace() {
    for (const s of teacherSockets()) s.disconnect(false);
    log({ type: "namespaceEnded" });
  },
  closeConnection() {
    // socket.io's own close: a disconnect packet for each namespace, then the engine.io close.
    const sockets = teacherSockets();
    for (const s of sockets) s.disconnect(true);
    log({ type: "connectionClosed", sockets: sockets.length });
  },
  drop(c) {
    if (c.keepSessions) {
      const last = teacherSockets().pop();
      if (last) keptSession = { account: last.data.account, courseId: last.data.courseId };
    }
    const clients = io.engine.clients ? [...(io.engine.clients.values ? io.engine.clients.values() : Object.values(io.engine.clients))] : [];
    for (const client of clients) client.close(true);
    log({ type: "dropped", connections: clients.length });
  },
  burst(c) {
    const copies = expand({ $repeat: { count: c.count || 0, item: c.args === undefined ? [] : c.args } });
    const sockets = teacherSockets();
    for (const args of copies) for (const s of sockets) s.emit(c.event, ...args);
    log({ type: "burstPushed", event: c.event, count: copies.length, sockets: sockets.length });
  },
  close() {
    io.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 1000).unref();
  },
};

if (opts.control) {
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
}
for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));

httpServer.on("error", (e) => {
  process.stderr.write(`classroom server: ${e.message}\n`);
  process.exit(1);
});
httpServer.listen(opts.port, opts.host, () => log({ type: "listening", port: httpServer.address().port }));
