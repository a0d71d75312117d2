'use strict';
// Object-storage test server: HTTP/1.1 on raw sockets (keep-alive, 100-continue), signatures
// rebuilt from the raw request, objects kept in memory. Node's standard library only.
//
//   node server.js [--host 127.0.0.1] [--port 0] --key ID --secret SECRET [--token TOKEN]
//                  [--cname domain=bucket ...] [--max-size BYTES] [--tls-cert F --tls-key F]
//                  [--control] [--log-passwords]
//
// The credentials may come in the environment instead (TS_OSS_KEY_ID, TS_OSS_SECRET, TS_OSS_TOKEN),
// which only their owner can read, rather than on the command line, which every local user can.
// The log shows the secret and the token as "***" wherever a request carries them (the token
// header, the string signed, errors), since it outlives the lesson; --log-passwords shows them
// as sent.
//
// Prints one JSON line per event on stdout: {"type":"listening","port":N} first, then "conn",
// "head" (the raw request head), "request" (outcome), "object" (a stored object's SHA-256).
// With --control it reads one JSON command per line on stdin ("sign", "fault", "clear", "seed",
// "stats") and exits when stdin ends.
const net = require('net');
const tls = require('tls');
const fs = require('fs');
const crypto = require('crypto');

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.lastIndexOf('--' + name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
function options(name) {
  const out = [];
  for (let i = 0; i < args.length - 1; ++i) if (args[i] === '--' + name) out.push(args[i + 1]);
  return out;
}
const env = process.env;
const config = {
  host: option('host', '127.0.0.1'),
  port: Number(option('port', '0')),
  key: option('key', env.TS_OSS_KEY_ID || 'test-key'),
  secret: option('secret', env.TS_OSS_SECRET || 'test-secret'),
  token: args.includes('--token') ? option('token', '') : (env.TS_OSS_TOKEN !== undefined ? env.TS_OSS_TOKEN : null),
  maxSize: Number(option('max-size', String(256 * 1024 * 1024))),
  cname: new Map(options('cname').map((s) => s.split('='))),
  control: args.includes('--control'),
  logPasswords: args.includes('--log-passwords'),
};
delete env.TS_OSS_SECRET;
delete env.TS_OSS_TOKEN;

// Text as the log shows it: the configured secret and token masked wherever they appear.
function maskedText(text) {
  if (config.logPasswords) return text;
  let out = text;
  for (const s of [config.secret, config.token]) if (s) out = out.split(s).join('***');
  return out;
}
// A request head as the log shows it: also a token other than the configured one (a stale or
// foreign credential is one still).
function maskedHead(raw) {
  if (config.logPasswords) return raw;
  return maskedText(raw).replace(/^(x-oss-security-token[ \t]*:[ \t]*)\S.*$/gim, '$1***');
}
function loggable(value) {
  if (config.logPasswords) return value;
  if (typeof value === 'string') return maskedText(value);
  if (!value || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map(loggable);
  const out = {};
  for (const k of Object.keys(value)) out[k] = /password|secret|token/i.test(k) ? '***' : loggable(value[k]);
  return out;
}

function emit(obj) {
  process.stdout.write(JSON.stringify(loggable(obj)) + '\n');
}

// ---------------------------------------------------------------- signing, as this server reads it
const SUB_RESOURCES = new Set(['acl', 'uploadId', 'uploads', 'partNumber', 'response-content-type',
  'response-content-language', 'response-expires', 'response-cache-control', 'response-content-disposition',
  'response-content-encoding', 'append', 'position', 'lifecycle', 'delete']);

// Natural order ignoring case: runs of digits compare as numbers.
function natCompare(a, b) {
  const x = a.toLowerCase().match(/\d+|\D+/g) || [];
  const y = b.toLowerCase().match(/\d+|\D+/g) || [];
  for (let i = 0; i < Math.min(x.length, y.length); ++i) {
    if (x[i] === y[i]) continue;
    const dx = /^\d/.test(x[i]), dy = /^\d/.test(y[i]);
    if (dx && dy) {
      const d = Number(x[i]) - Number(y[i]);
      if (d !== 0) return d;
      continue;
    }
    return x[i] < y[i] ? -1 : 1;
  }
  return x.length - y.length;
}

function first(headers, name) {
  const lower = name.toLowerCase();
  const h = headers.find(([n]) => n.toLowerCase() === lower);
  return h ? h[1] : undefined;
}

// headers: [[name, value], ...] in request order; query: [[name, value], ...]. Header values
// of a received request are byte strings (valueEncoding 'latin1') and are signed as those bytes;
// values given as text (the "sign" command) are signed as UTF-8.
function stringToSign(method, resource, headers, query, dateOverride, valueEncoding = 'utf8') {
  const parts = [];
  const text = (t) => parts.push(Buffer.from(t, 'utf8'));
  const value = (v) => parts.push(Buffer.from(v || '', valueEncoding));
  text(method + '\n');
  value(first(headers, 'Content-MD5'));
  text('\n');
  value(first(headers, 'Content-Type'));
  text('\n');
  const date = dateOverride !== undefined ? dateOverride
    : (first(headers, 'x-oss-date') !== undefined ? first(headers, 'x-oss-date') : first(headers, 'Date'));
  if (dateOverride !== undefined) text(date || ''); else value(date);
  text('\n');
  const names = headers.filter(([n]) => n.toLowerCase().startsWith('x-oss-')).map(([n]) => n.toLowerCase());
  names.sort(natCompare);
  for (const n of names) {
    text(n + ':');
    value(first(headers, n).replace(/^[ \t]+|[ \t]+$/g, ''));
    text('\n');
  }
  let tail = resource;
  const subs = query.filter(([n]) => SUB_RESOURCES.has(n)).sort((a, b) => natCompare(a[0], b[0]));
  subs.forEach(([n, v], i) => { tail += (i === 0 ? '?' : '&') + n + (v ? '=' + v : ''); });
  text(tail);
  const bytes = Buffer.concat(parts);
  return { text: bytes.toString('utf8'), bytes, date };
}

function signature(bytes, secret) {
  return crypto.createHmac('sha1', Buffer.from(secret, 'utf8')).update(bytes).digest('base64');
}

function gmtNow() {
  return new Date().toUTCString();
}

// ---------------------------------------------------------------- storage
const buckets = new Map(); // bucket -> Map(key -> {data, etag, sha256, mtime, type})
function bucketOf(name) {
  if (!buckets.has(name)) buckets.set(name, new Map());
  return buckets.get(name);
}
function storeObject(bucket, key, data, type) {
  const obj = {
    data,
    etag: '"' + crypto.createHash('md5').update(data).digest('hex').toUpperCase() + '"',
    sha256: crypto.createHash('sha256').update(data).digest('hex'),
    mtime: new Date(),
    type: type || 'application/octet-stream',
  };
  bucketOf(bucket).set(key, obj);
  return obj;
}

function xmlEscape(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
    .replace(/'/g, '&apos;');
}
function xmlUnescape(s) {
  return s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'")
    .replace(/&#(\d+);/g, (_, d) => String.fromCodePoint(Number(d))).replace(/&amp;/g, '&');
}
function byteCompare(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

function listing(bucket, q) {
  const prefix = q.get('prefix') || '';
  const marker = q.get('marker') || '';
  const delimiter = q.get('delimiter') || '';
  const maxKeys = Math.min(Number(q.get('max-keys') || 100), 1000) || 100;
  const keys = [...bucketOf(bucket).keys()].sort(byteCompare);
  const contents = [];
  const prefixes = [];
  let truncated = false;
  let next = '';
  for (const key of keys) {
    if (!key.startsWith(prefix) || byteCompare(key, marker) <= 0) continue;
    let item = key;
    let isPrefix = false;
    if (delimiter) {
      const at = key.indexOf(delimiter, prefix.length);
      if (at >= 0) {
        item = key.slice(0, at + delimiter.length);
        isPrefix = true;
        if (prefixes.includes(item)) continue;
        if (byteCompare(item, marker) <= 0) continue;
      }
    }
    if (contents.length + prefixes.length >= maxKeys) {
      truncated = true;
      break;
    }
    if (isPrefix) prefixes.push(item);
    else contents.push(key);
    next = item;
  }
  const objs = bucketOf(bucket);
  let xml = '<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult>';
  xml += `<Name>${xmlEscape(bucket)}</Name><Prefix>${xmlEscape(prefix)}</Prefix><Marker>${xmlEscape(marker)}</Marker>`;
  xml += `<MaxKeys>${maxKeys}</MaxKeys><Delimiter>${xmlEscape(delimiter)}</Delimiter>`;
  xml += `<IsTruncated>${truncated}</IsTruncated>`;
  if (truncated) xml += `<NextMarker>${xmlEscape(next)}</NextMarker>`;
  for (const key of contents) {
    const o = objs.get(key);
    xml += `<Contents><Key>${xmlEscape(key)}</Key><LastModified>${o.mtime.toISOString()}</LastModified>` +
      `<ETag>${xmlEscape(o.etag)}</ETag><Type>Normal</Type><Size>${o.data.length}</Size>` +
      `<StorageClass>Standard</StorageClass><Owner><ID>${xmlEscape(config.key)}</ID>` +
      `<DisplayName>${xmlEscape(config.key)}</DisplayName></Owner></Contents>`;
  }
  for (const p of prefixes) xml += `<CommonPrefixes><Prefix>${xmlEscape(p)}</Prefix></CommonPrefixes>`;
  return xml + '</ListBucketResult>';
}

// ---------------------------------------------------------------- faults
let faults = [];
let held = []; // {count, waiting: [fn]}
function takeFault(req) {
  for (const f of faults) {
    if (f.method && f.method !== req.method) continue;
    if (f.path && !req.path.includes(f.path)) continue;
    if (f.listing && !(req.key === '' && req.method === 'GET')) continue;
    if (f.skip > 0) {
      f.skip -= 1;
      continue;
    }
    f.times -= 1;
    if (f.times <= 0) faults = faults.filter((x) => x !== f);
    return f;
  }
  return null;
}

// ---------------------------------------------------------------- HTTP
const REASONS = { 100: 'Continue', 200: 'OK', 204: 'No Content', 206: 'Partial Content', 400: 'Bad Request',
  403: 'Forbidden', 404: 'Not Found', 405: 'Method Not Allowed', 409: 'Conflict', 411: 'Length Required',
  413: 'Payload Too Large', 500: 'Internal Server Error', 503: 'Service Unavailable' };
let connCount = 0;
let requestCount = 0;
let verifiedCount = 0;
let refusedCount = 0;

function requestId() {
  return crypto.randomBytes(12).toString('hex').toUpperCase();
}

function errorXml(code, message, id, extra) {
  return '<?xml version="1.0" encoding="UTF-8"?>\n<Error>' +
    `<Code>${xmlEscape(code)}</Code><Message>${xmlEscape(message)}</Message>` +
    `<RequestId>${id}</RequestId><HostId>oss-test-server</HostId>${extra || ''}</Error>`;
}

function decodePath(raw) {
  try {
    return decodeURIComponent(raw);
  } catch (e) {
    return null;
  }
}

function parseQuery(raw) {
  const out = [];
  if (!raw) return out;
  for (const part of raw.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const name = eq < 0 ? part : part.slice(0, eq);
    const value = eq < 0 ? '' : part.slice(eq + 1);
    const dec = (s) => decodePath(s.replace(/\+/g, '%20'));
    out.push([dec(name), dec(value)]);
  }
  return out;
}

function isIpHost(host) {
  return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

// Where the request points: bucket, key and the resource it is signed over.
function address(hostHeader, path) {
  const host = (hostHeader || '').replace(/:\d+$/, '').toLowerCase();
  if (isIpHost(host) || host === 'localhost') {
    const rest = path.slice(1);
    const slash = rest.indexOf('/');
    const bucket = slash < 0 ? rest : rest.slice(0, slash);
    const key = slash < 0 ? '' : rest.slice(slash + 1);
    return { bucket, key, resource: path };
  }
  if (config.cname.has(host)) {
    const bucket = config.cname.get(host);
    const rest = path.slice(1);
    // A bound domain addresses the bucket itself by its name as the path.
    if (rest === '' || rest === bucket) return { bucket, key: '', resource: '/' + bucket + '/' };
    return { bucket, key: rest, resource: '/' + bucket + '/' + rest };
  }
  const dot = host.indexOf('.');
  const bucket = dot < 0 ? host : host.slice(0, dot);
  const key = path.slice(1);
  return { bucket, key, resource: '/' + bucket + '/' + key };
}

class Connection {
  constructor(socket) {
    this.socket = socket;
    this.id = ++connCount;
    this.buffer = Buffer.alloc(0);
    this.current = null; // request being read
    this.busy = false; // a request is being answered
    this.queue = [];
    this.closed = false;
    emit({ type: 'conn', id: this.id });
    socket.on('data', (d) => this.onData(d));
    socket.on('error', () => {});
    socket.on('close', () => {
      this.closed = true;
      if (this.timer) clearInterval(this.timer);
    });
  }

  onData(data) {
    this.buffer = this.buffer.length ? Buffer.concat([this.buffer, data]) : data;
    this.pump();
  }

  pump() {
    for (;;) {
      if (this.closed) return;
      if (this.current === null) {
        const end = this.buffer.indexOf('\r\n\r\n');
        if (end < 0) {
          if (this.buffer.length > 64 * 1024) this.socket.destroy();
          return;
        }
        const head = this.buffer.slice(0, end).toString('latin1');
        this.buffer = this.buffer.slice(end + 4);
        this.current = this.parseHead(head);
        if (this.current === null) return;
        this.onHead(this.current);
        if (this.closed) return;
      }
      const req = this.current;
      const want = req.length - req.received;
      if (want > 0) {
        if (this.buffer.length === 0) return;
        const take = this.buffer.slice(0, want);
        this.buffer = this.buffer.slice(take.length);
        req.received += take.length;
        if (!req.discard) req.chunks.push(take);
        if (req.received < req.length) return;
      }
      this.current = null;
      if (!req.discard) this.enqueue(req);
    }
  }

  parseHead(head) {
    const lines = head.split('\r\n');
    if (!/^[A-Z]+ \S+ HTTP\/1\.[01]$/.test(lines[0])) {
      // Bytes past a declared body land here: the body differed from its Content-Length.
      emit({ type: 'head', conn: this.id, seq: ++requestCount, raw: maskedHead(head.slice(0, 200)), bad: true });
      const body = Buffer.from(errorXml('InvalidRequest', 'Malformed request line.', requestId()));
      this.socket.end(`HTTP/1.1 400 Bad Request\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n` + body);
      this.closed = true;
      return null;
    }
    const [method, target, version] = lines[0].split(' ');
    const headers = [];
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      if (colon < 0) continue;
      headers.push([line.slice(0, colon), line.slice(colon + 1).replace(/^[ \t]+|[ \t]+$/g, '')]);
    }
    const q = (target || '').indexOf('?');
    const rawPath = q < 0 ? target : target.slice(0, q);
    const req = {
      conn: this.id, seq: ++requestCount, method, target, version, headers, raw: head, rawPath,
      path: decodePath(rawPath || '/') || '/',
      query: parseQuery(q < 0 ? '' : target.slice(q + 1)),
      length: 0, received: 0, chunks: [], discard: false, id: requestId(),
    };
    req.q = new Map(req.query);
    // Headers are logged as bytes decoded from UTF-8, which is how they were sent.
    emit({ type: 'head', conn: this.id, seq: req.seq, method, target,
      raw: maskedHead(Buffer.from(head, 'latin1').toString('utf8')) });
    return req;
  }

  onHead(req) {
    const lengths = req.headers.filter(([n]) => n.toLowerCase() === 'content-length');
    const te = first(req.headers, 'Transfer-Encoding');
    if (te !== undefined || lengths.length > 1 || (lengths.length === 1 && !/^\d+$/.test(lengths[0][1]))) {
      this.fail(req, 400, 'InvalidRequest', te !== undefined
        ? 'Transfer-Encoding is not accepted; send Content-Length.' : 'Bad Content-Length.', true);
      return;
    }
    req.length = lengths.length ? Number(lengths[0][1]) : 0;
    Object.assign(req, address(first(req.headers, 'Host'), req.path));
    const denied = this.verify(req);
    const expect = (first(req.headers, 'Expect') || '').toLowerCase() === '100-continue';
    if (denied) {
      this.fail(req, denied.status, denied.code, denied.message, expect, denied.extra);
      return;
    }
    if (req.length > config.maxSize) {
      this.fail(req, 400, 'EntityTooLarge', 'Your proposed upload exceeds the maximum allowed size.', expect);
      return;
    }
    if (expect && req.length > 0) this.socket.write('HTTP/1.1 100 Continue\r\n\r\n');
  }

  // Null when the request may go on, else the error to answer.
  verify(req) {
    const auth = first(req.headers, 'Authorization');
    const dateText = first(req.headers, 'x-oss-date') !== undefined ? first(req.headers, 'x-oss-date')
      : first(req.headers, 'Date');
    let expected;
    let given;
    req.verified = false;
    if (auth !== undefined) {
      const m = /^OSS ([^:]+):(.+)$/.exec(auth);
      if (!m) return { status: 400, code: 'InvalidArgument', message: 'Authorization header is invalid.' };
      if (m[1] !== config.key) return { status: 403, code: 'InvalidAccessKeyId', message: 'The OSS Access Key Id you provided does not exist in our records.' };
      if (!dateText) return { status: 403, code: 'AccessDenied', message: 'Date header is missing.' };
      const when = Date.parse(dateText);
      if (Number.isNaN(when) || Math.abs(when - Date.now()) > 15 * 60 * 1000) {
        return { status: 403, code: 'RequestTimeTooSkewed', message: 'The difference between the request time and the current time is too large.' };
      }
      expected = stringToSign(req.method, req.resource, req.headers, req.query, undefined, 'latin1');
      given = m[2];
    } else if (req.q.has('Signature')) {
      if (req.q.get('OSSAccessKeyId') !== config.key) return { status: 403, code: 'InvalidAccessKeyId', message: 'The OSS Access Key Id you provided does not exist in our records.' };
      const expires = Number(req.q.get('Expires'));
      if (!(expires * 1000 >= Date.now())) return { status: 403, code: 'AccessDenied', message: 'Request has expired.' };
      const query = req.query.filter(([n]) => !['OSSAccessKeyId', 'Expires', 'Signature'].includes(n));
      expected = stringToSign(req.method, req.resource, req.headers, query, req.q.get('Expires'), 'latin1');
      given = req.q.get('Signature');
    } else {
      // Objects are publicly readable; everything else needs a signature.
      if ((req.method === 'GET' || req.method === 'HEAD') && req.key !== '') {
        req.anonymous = true;
        return null;
      }
      return { status: 403, code: 'AccessDenied', message: 'You have no right to access this object.' };
    }
    if (signature(expected.bytes, config.secret) !== given) {
      req.stringToSign = expected.text;
      return {
        status: 403, code: 'SignatureDoesNotMatch', message: 'The request signature we calculated does not match the signature you provided.',
        extra: `<StringToSign>${xmlEscape(expected.text)}</StringToSign>`,
      };
    }
    if (config.token !== null) {
      const token = first(req.headers, 'x-oss-security-token');
      if (token !== config.token) return { status: 403, code: 'InvalidSecurityToken', message: 'The security token you provided is invalid.' };
    }
    req.verified = true;
    return null;
  }

  // Answers at once; a body still on its way is read and dropped, or the connection closes when
  // the client waits for "100 Continue" (it will not send the body then).
  fail(req, status, code, message, close, extra) {
    req.discard = true;
    this.logRequest(req, status, code);
    const body = Buffer.from(errorXml(code, message, req.id, extra));
    this.writeHead(status, req, { 'Content-Type': 'application/xml', 'Content-Length': body.length }, close);
    this.socket.write(body);
    if (close) {
      this.socket.end();
      this.closed = true;
    }
  }

  writeHead(status, req, headers, close) {
    let head = `HTTP/1.1 ${status} ${REASONS[status] || 'Status'}\r\n`;
    head += 'Server: OssTestServer\r\n';
    head += `Date: ${gmtNow()}\r\n`;
    head += `x-oss-request-id: ${req.id}\r\n`;
    for (const [n, v] of Object.entries(headers)) head += `${n}: ${v}\r\n`;
    head += `Connection: ${close ? 'close' : 'keep-alive'}\r\n\r\n`;
    this.socket.write(head);
  }

  logRequest(req, status, code, extra) {
    if (req.logged) return;
    req.logged = true;
    if (req.verified) verifiedCount += 1;
    else if (!req.anonymous) refusedCount += 1;
    emit(Object.assign({
      type: 'request', conn: req.conn, seq: req.seq, method: req.method, bucket: req.bucket, key: req.key,
      status, code: code || '', verified: !!req.verified, anonymous: !!req.anonymous, bodyBytes: req.received,
      requestId: req.id,
    }, extra || {}));
  }

  enqueue(req) {
    this.queue.push(req);
    this.next();
  }

  next() {
    if (this.busy || this.queue.length === 0 || this.closed) return;
    this.busy = true;
    const req = this.queue.shift();
    const fault = takeFault(req);
    if (fault && fault.kind === 'hold') {
      const group = fault.group;
      group.waiting.push(() => this.handle(req, null));
      if (group.waiting.length >= group.count) {
        const all = group.waiting;
        group.waiting = [];
        emit({ type: 'released', count: all.length });
        all.forEach((fn) => fn());
      }
      return;
    }
    this.handle(req, fault);
  }

  done() {
    this.busy = false;
    setImmediate(() => { this.next(); this.pump(); });
  }

  send(req, status, headers, body, code) {
    if (this.closed) return;
    body = body === undefined || body === null ? Buffer.alloc(0) : (Buffer.isBuffer(body) ? body : Buffer.from(body));
    const h = Object.assign({}, headers);
    if (h['Content-Length'] === undefined) h['Content-Length'] = body.length;
    this.logRequest(req, status, code);
    this.writeHead(status, req, h, false);
    if (req.method !== 'HEAD' && body.length) this.socket.write(body);
    this.done();
  }

  error(req, status, code, message) {
    this.send(req, status, { 'Content-Type': 'application/xml' }, errorXml(code, message, req.id), code);
  }

  handle(req, fault) {
    if (fault) {
      this.applyFault(req, fault);
      return;
    }
    try {
      this.route(req);
    } catch (e) {
      this.error(req, 500, 'InternalError', String(e && e.message));
    }
  }

  applyFault(req, f) {
    this.logRequest(req, f.status || 0, 'fault:' + f.kind);
    const sock = this.socket;
    switch (f.kind) {
      case 'respond': { // status and body as given; chunked: in chunks of chunkSize bytes
        const body = Buffer.from(f.body || '', 'utf8');
        if (f.chunked) {
          this.writeHead(f.status || 200, req, { 'Content-Type': f.contentType || 'application/xml', 'Transfer-Encoding': 'chunked' }, false);
          if (req.method !== 'HEAD') {
            const size = f.chunkSize || 7;
            for (let at = 0; at < body.length; at += size) {
              const piece = body.subarray(at, at + size);
              sock.write(piece.length.toString(16) + '\r\n');
              sock.write(piece);
              sock.write('\r\n');
            }
            sock.write('0\r\n\r\n');
          }
          this.done();
          return;
        }
        this.writeHead(f.status || 200, req, { 'Content-Type': f.contentType || 'application/xml', 'Content-Length': body.length }, false);
        if (req.method !== 'HEAD') sock.write(body);
        this.done();
        return;
      }
      case 'cut': { // promises more than it sends
        const body = Buffer.alloc(f.bytes || 1000, 0x61);
        this.writeHead(200, req, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length * 2 }, false);
        sock.write(body, () => setTimeout(() => sock.destroy(), f.closeAfterMs === undefined ? 50 : f.closeAfterMs));
        this.closed = true;
        return;
      }
      case 'trickle': { // far below any sane low-speed limit
        this.writeHead(200, req, { 'Content-Type': 'application/octet-stream', 'Content-Length': 1 << 20 }, false);
        this.timer = setInterval(() => { if (!this.closed) sock.write(Buffer.alloc(20, 0x62)); }, 200);
        this.closed = true;
        return;
      }
      case 'redirect': { // a 302 to f.location with a body of its own
        const body = Buffer.from(f.body || '<html>moved</html>', 'utf8');
        this.writeHead(302, req, { Location: f.location || '/', 'Content-Type': 'text/html', 'Content-Length': body.length }, false);
        if (req.method !== 'HEAD') sock.write(body);
        this.done();
        return;
      }
      case 'hang': // never answers
        this.closed = true;
        return;
      case 'close':
        sock.destroy();
        this.closed = true;
        return;
      case 'bigerror': { // an error answer of f.mib MiB, written as the client takes it
        const total = (f.mib || 50) * 1024 * 1024;
        this.writeHead(f.status || 500, req, { 'Content-Type': 'application/xml', 'Content-Length': total }, true);
        const chunk = Buffer.alloc(64 * 1024, 0x78);
        let sent = 0;
        const pump = () => {
          while (sent < total && !sock.destroyed) {
            sent += chunk.length;
            if (!sock.write(chunk)) {
              sock.once('drain', pump);
              return;
            }
          }
          sock.end();
        };
        this.closed = true;
        pump();
        return;
      }
      case 'repeatmarker': { // a listing that always names the same next marker
        const prefix = req.q.get('prefix') || '';
        const key = prefix + 'stuck';
        const xml = '<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult><IsTruncated>true</IsTruncated>' +
          `<NextMarker>${xmlEscape(key)}</NextMarker><Contents><Key>${xmlEscape(key)}</Key><ETag>"0"</ETag>` +
          '<Size>0</Size></Contents></ListBucketResult>';
        this.writeHead(200, req, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(xml) }, false);
        sock.write(xml);
        this.done();
        return;
      }
      default:
        this.error(req, 500, 'InternalError', 'unknown fault ' + f.kind);
    }
  }

  route(req) {
    const { method, bucket, key } = req;
    if (!bucket) return this.error(req, 400, 'InvalidBucketName', 'The specified bucket is not valid.');
    const body = Buffer.concat(req.chunks);
    if (key === '') return this.routeBucket(req, body);
    const objs = bucketOf(bucket);
    if (req.anonymous && method !== 'GET' && method !== 'HEAD') return this.error(req, 403, 'AccessDenied', 'Anonymous access is forbidden.');
    if (method === 'PUT') {
      const copy = first(req.headers, 'x-oss-copy-source');
      let data = body;
      if (copy !== undefined) {
        const src = decodePath(copy) || '';
        const m = /^\/([^/]+)\/(.+)$/.exec(src);
        const from = m && bucketOf(m[1]).get(m[2]);
        if (!from) return this.error(req, 404, 'NoSuchKey', 'The specified key does not exist.');
        data = from.data;
      }
      const obj = storeObject(bucket, key, data, first(req.headers, 'Content-Type'));
      emit({ type: 'object', bucket, key, size: data.length, sha256: obj.sha256, contentType: obj.type });
      return this.send(req, 200, { ETag: obj.etag });
    }
    if (method === 'POST' && req.q.has('append')) {
      const position = Number(req.q.get('position'));
      const old = objs.get(key);
      const current = old ? old.data.length : 0;
      if (position !== current) return this.error(req, 409, 'PositionNotEqualToLength', 'Position is not equal to file length');
      const obj = storeObject(bucket, key, Buffer.concat([old ? old.data : Buffer.alloc(0), body]), first(req.headers, 'Content-Type'));
      emit({ type: 'object', bucket, key, size: obj.data.length, sha256: obj.sha256, contentType: obj.type });
      return this.send(req, 200, { 'x-oss-next-append-position': obj.data.length, ETag: obj.etag });
    }
    if (method === 'GET' || method === 'HEAD') {
      const obj = objs.get(key);
      if (!obj) return this.error(req, 404, 'NoSuchKey', 'The specified key does not exist.');
      return this.send(req, 200, {
        'Content-Type': obj.type, 'Content-Length': obj.data.length, ETag: obj.etag,
        'Last-Modified': obj.mtime.toUTCString(),
      }, obj.data);
    }
    if (method === 'DELETE') {
      objs.delete(key);
      return this.send(req, 204, {});
    }
    return this.error(req, 405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
  }

  routeBucket(req, body) {
    const { method, bucket } = req;
    const q = req.q;
    if (method === 'GET' && q.has('acl')) {
      const xml = '<?xml version="1.0" encoding="UTF-8"?>\n<AccessControlPolicy><Owner><ID>' + xmlEscape(config.key) +
        '</ID></Owner><AccessControlList><Grant>' + (bucketOf(bucket).acl || 'private') + '</Grant></AccessControlList></AccessControlPolicy>';
      return this.send(req, 200, { 'Content-Type': 'application/xml' }, xml);
    }
    if (method === 'GET' && q.has('lifecycle')) {
      const xml = bucketOf(bucket).lifecycle;
      if (!xml) return this.error(req, 404, 'NoSuchLifecycle', 'No Row found in Lifecycle Table.');
      return this.send(req, 200, { 'Content-Type': 'application/xml' }, xml);
    }
    if (method === 'GET') return this.send(req, 200, { 'Content-Type': 'application/xml' }, listing(bucket, q));
    if (method === 'PUT') {
      if (q.has('lifecycle')) bucketOf(bucket).lifecycle = body.toString('utf8');
      else bucketOf(bucket).acl = first(req.headers, 'x-oss-acl') || bucketOf(bucket).acl;
      return this.send(req, 200, {});
    }
    if (method === 'DELETE') {
      if (q.has('lifecycle')) delete bucketOf(bucket).lifecycle;
      else if (bucketOf(bucket).size > 0) return this.error(req, 409, 'BucketNotEmpty', 'The bucket you tried to delete is not empty.');
      else buckets.delete(bucket);
      return this.send(req, 204, {});
    }
    if (method === 'POST' && q.has('delete')) {
      const md5 = first(req.headers, 'Content-MD5');
      if (md5 !== crypto.createHash('md5').update(body).digest('base64')) {
        return this.error(req, 400, 'InvalidDigest', 'The Content-MD5 you specified was invalid.');
      }
      const text = body.toString('utf8');
      const quiet = /<Quiet>\s*true\s*<\/Quiet>/i.test(text);
      const keys = [...text.matchAll(/<Key>([\s\S]*?)<\/Key>/g)].map((m) => xmlUnescape(m[1]));
      let xml = '<?xml version="1.0" encoding="UTF-8"?>\n<DeleteResult>';
      for (const k of keys) {
        bucketOf(bucket).delete(k);
        if (!quiet) xml += `<Deleted><Key>${xmlEscape(encodeURIComponent(k))}</Key></Deleted>`;
      }
      emit({ type: 'deleted', bucket, count: keys.length });
      return this.send(req, 200, { 'Content-Type': 'application/xml' }, xml + '</DeleteResult>');
    }
    return this.error(req, 405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
  }
}

// ---------------------------------------------------------------- commands on stdin
function command(cmd) {
  switch (cmd.cmd) {
    case 'sign': {
      const headers = (cmd.headers || []).map(([n, v]) => [n, String(v)]);
      if (first(headers, 'x-oss-date') === undefined && first(headers, 'Date') === undefined && !cmd.noDate) {
        headers.push(['Date', gmtNow()]);
      }
      const s = stringToSign(cmd.method || 'GET', cmd.resource || '/', headers, cmd.query || []);
      const secret = cmd.secret !== undefined ? cmd.secret : config.secret;
      const keyId = cmd.keyId !== undefined ? cmd.keyId : config.key;
      emit({ type: 'sign', id: cmd.id, date: s.date || '', stringToSign: s.text,
        authorization: `OSS ${keyId}:${signature(s.bytes, secret)}` });
      return;
    }
    case 'fault': {
      const f = Object.assign({ times: 1, skip: 0 }, cmd);
      if (f.kind === 'hold') {
        f.group = { count: f.count, waiting: [] };
        f.times = f.count;
      }
      faults.push(f);
      emit({ type: 'fault', kind: f.kind });
      return;
    }
    case 'clear':
      faults = [];
      emit({ type: 'cleared' });
      return;
    case 'seed': { // objects made directly, for listings of many keys
      for (let i = 0; i < cmd.count; ++i) {
        const key = (cmd.prefix || '') + String(i).padStart(6, '0');
        storeObject(cmd.bucket, key, Buffer.from(key));
      }
      emit({ type: 'seeded', count: cmd.count });
      return;
    }
    case 'stats':
      emit({ type: 'stats', connections: connCount, requests: requestCount, verified: verifiedCount,
        refused: refusedCount,
        objects: [...buckets.values()].reduce((n, b) => n + b.size, 0) });
      return;
    default:
      emit({ type: 'error', message: 'unknown command ' + cmd.cmd });
  }
}

let stdinBuffer = '';
if (config.control) {
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => {
  stdinBuffer += d;
  let nl;
  while ((nl = stdinBuffer.indexOf('\n')) >= 0) {
    const line = stdinBuffer.slice(0, nl).trim();
    stdinBuffer = stdinBuffer.slice(nl + 1);
    if (!line) continue;
    try {
      command(JSON.parse(line));
    } catch (e) {
      emit({ type: 'error', message: String(e && e.message) });
    }
  }
});
// The parent going away ends the server.
process.stdin.on('end', () => process.exit(0));
}

const certFile = option('tls-cert', '');
const server = certFile
  ? tls.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(option('tls-key', '')) },
    (s) => new Connection(s))
  : net.createServer((s) => new Connection(s));
server.on('tlsClientError', () => {});
server.listen(config.port, config.host, () => emit({ type: 'listening', port: server.address().port }));
