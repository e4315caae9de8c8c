// The websocket client: address, subprotocol, keep-alive, reconnect and the page's own close.
import { test } from 'node:test';
import assert from 'node:assert/strict';

class FakeSocket {
  static OPEN = 1;
  static made = [];
  constructor(url, protocol) {
    this.url = url;
    this.protocol = protocol;
    this.readyState = 0;
    this.sent = [];
    this.closedWith = null;
    FakeSocket.made.push(this);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close(code) { this.closedWith = code; this.readyState = 3; this.onclose?.(); }
  open() { this.readyState = 1; this.onopen?.(); }
  drop() { this.readyState = 3; this.onclose?.(); }
}

globalThis.WebSocket = FakeSocket;
globalThis.window = { location: { protocol: 'http:', host: 'localhost:2350' } };
const { QuorvaneSocket, socketUrl } = await import('../../web/js/src/ws.mjs');

test('the address follows the page: ws:// or wss:// and its own host', () => {
  assert.equal(socketUrl('/api/sub', { protocol: 'http:', host: 'localhost:2350' }), 'ws://localhost:2350/api/sub');
  assert.equal(socketUrl('/api/sync-status?id=x', { protocol: 'https:', host: '127.0.0.1:9' }), 'wss://127.0.0.1:9/api/sync-status?id=x');
});

test('keep-alive every 10 seconds, reconnect 2 seconds after an open socket closes, never after the page closes it', (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  FakeSocket.made = [];
  const got = [];
  const s = new QuorvaneSocket('/api/sub', { onMessage: (m) => got.push(m) }).connect();
  const first = FakeSocket.made[0];
  assert.equal(first.url, 'ws://localhost:2350/api/sub');
  assert.equal(first.protocol, 'quorvane');

  first.open();
  t.mock.timers.tick(25000);
  assert.deepEqual(first.sent, [{ action: 'KeepAlive' }, { action: 'KeepAlive' }]);
  first.onmessage({ data: '{"event":"rules","rules":[]}' });
  first.onmessage({ data: 'not json' });
  assert.deepEqual(got, [{ event: 'rules', rules: [] }]);

  first.drop();
  t.mock.timers.tick(1999);
  assert.equal(FakeSocket.made.length, 1);
  t.mock.timers.tick(1);
  assert.equal(FakeSocket.made.length, 2, 'reconnected after 2 seconds');
  t.mock.timers.tick(30000);
  assert.equal(first.sent.length, 2, 'the closed socket sends nothing more');

  // A socket that never opened is not retried by the client itself.
  FakeSocket.made[1].drop();
  t.mock.timers.tick(10000);
  assert.equal(FakeSocket.made.length, 2);

  s.connect();
  const third = FakeSocket.made[2];
  third.open();
  s.disconnect();
  assert.equal(third.closedWith, 1000);
  t.mock.timers.tick(10000);
  assert.equal(FakeSocket.made.length, 3, 'no reconnect after the page disconnected');
});

test('an error handler can close and try again later', (t) => {
  t.mock.timers.enable({ apis: ['setInterval', 'setTimeout'] });
  FakeSocket.made = [];
  const s = new QuorvaneSocket('/api/sub', { onError: (sock) => sock.retryAfter(5000) }).connect();
  FakeSocket.made[0].open();
  FakeSocket.made[0].onerror();
  assert.equal(FakeSocket.made[0].closedWith, 1000);
  t.mock.timers.tick(4999);
  assert.equal(FakeSocket.made.length, 1);
  t.mock.timers.tick(1);
  assert.equal(FakeSocket.made.length, 2);
  s.disconnect();
});
