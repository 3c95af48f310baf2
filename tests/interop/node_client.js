// SayHello through the JavaScript gRPC client against the server on
// GREETER_PORT. Messages are encoded by hand (field 1, a length-delimited
// string), so that no generated code stands between the client and the wire.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const grpc = require('@grpc/grpc-js');

const TARGET = `127.0.0.1:${process.env.GREETER_PORT || '50051'}`;
const METHOD = '/helloworld.Greeter/SayHello';
const MAX_REQUEST = 4194304;
const UNLIMITED = { 'grpc.max_send_message_length': -1, 'grpc.max_receive_message_length': -1 };

function varint(n) {
  const out = [];
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}

// A message whose field 1 holds `data` (a Buffer).
function encodeField1(data) {
  return data.length === 0 ? Buffer.alloc(0) : Buffer.concat([Buffer.from([0x0a]), varint(data.length), data]);
}

function readVarint(buf, i) {
  let n = 0;
  let mul = 1;
  for (;;) {
    const b = buf[i++];
    n += (b & 0x7f) * mul;
    mul *= 128;
    if (b < 0x80) return [n, i];
  }
}

// The text of field 1 of a reply.
function decodeField1(buf) {
  let text = '';
  let i = 0;
  while (i < buf.length) {
    let key;
    let n;
    [key, i] = readVarint(buf, i);
    assert.equal(key & 7, 2, 'unexpected wire type');
    [n, i] = readVarint(buf, i);
    if (key >> 3 === 1) text = buf.subarray(i, i + n).toString('utf8');
    i += n;
  }
  return text;
}

function call(client, request, { path = METHOD, seconds = 60 } = {}) {
  return new Promise((resolve, reject) => {
    client.makeUnaryRequest(path, (b) => b, decodeField1, request,
      { deadline: Date.now() + seconds * 1000 }, (err, reply) => (err ? reject(err) : resolve(reply)));
  });
}

const hello = (client, name, opts) => call(client, encodeField1(Buffer.from(name, 'utf8')), opts);

function withClient(options, body) {
  return async () => {
    const client = new grpc.Client(TARGET, grpc.credentials.createInsecure(), options);
    try {
      await body(client);
    } finally {
      client.close();
    }
  };
}

test('replies carry the name unchanged', withClient(UNLIMITED, async (client) => {
  for (const name of ['', 'abc', 'é', '日本語 and ☃', 'x'.repeat(1 << 20)]) {
    assert.equal(await hello(client, name), 'Hello ' + name, `name of length ${name.length}`);
  }
}));

test('a request at the size limit is accepted', withClient(UNLIMITED, async (client) => {
  const reply = await hello(client, 'n'.repeat(MAX_REQUEST - 5));
  assert.equal(reply.length, 'Hello '.length + MAX_REQUEST - 5);
}));

test('failures carry their status', withClient(UNLIMITED, async (client) => {
  const cases = [
    ['/helloworld.Greeter/SayHi', encodeField1(Buffer.from('a')), grpc.status.UNIMPLEMENTED,
      'unknown method SayHi for service helloworld.Greeter'],
    ['/helloworld.Nobody/SayHello', encodeField1(Buffer.from('a')), grpc.status.UNIMPLEMENTED,
      'unknown service helloworld.Nobody'],
    [METHOD, encodeField1(Buffer.from([0xff, 0xfe])), grpc.status.INTERNAL,
      'grpc: error unmarshalling request: string field contains invalid UTF-8'],
    [METHOD, encodeField1(Buffer.alloc(MAX_REQUEST - 4, 0x6e)), grpc.status.RESOURCE_EXHAUSTED,
      'grpc: received message larger than max (4194305 vs. 4194304)'],
  ];
  for (const [path, request, code, details] of cases) {
    await assert.rejects(call(client, request, { path }), (err) => {
      assert.equal(err.code, code, `${path}: ${err.details}`);
      assert.equal(err.details, details);
      return true;
    });
  }
}));

test('an expired deadline ends the call', withClient({}, async (client) => {
  await assert.rejects(hello(client, 'late', { seconds: -1 }), (err) => {
    assert.equal(err.code, grpc.status.DEADLINE_EXCEEDED);
    return true;
  });
}));

test('many concurrent calls on one client', withClient({}, async (client) => {
  const names = Array.from({ length: 500 }, (_, i) => `caller-${i}-${'é'.repeat(i % 5)}`);
  const replies = await Promise.all(names.map((n) => hello(client, n, { seconds: 120 })));
  assert.deepEqual(replies, names.map((n) => 'Hello ' + n));
}));

test('many concurrent calls on several clients', async () => {
  // Each client has its own connection.
  const clients = Array.from({ length: 6 }, () =>
    new grpc.Client(TARGET, grpc.credentials.createInsecure(), { 'grpc.use_local_subchannel_pool': 1 }));
  try {
    const names = Array.from({ length: 600 }, (_, i) => `multi-${i}`);
    const replies = await Promise.all(names.map((n, i) => hello(clients[i % clients.length], n, { seconds: 120 })));
    assert.deepEqual(replies, names.map((n) => 'Hello ' + n));
  } finally {
    clients.forEach((c) => c.close());
  }
});
