// The websocket client every page uses: the page's own host, the "quorvane" subprotocol, JSON
// messages, a keep-alive every 10 seconds and a reconnect 2 seconds after an open socket closes
// (unless the page closed it).
const KEEP_ALIVE_MS = 10000;
const RECONNECT_MS = 2000;

export function socketUrl(path, loc = window.location) {
  return (loc.protocol === 'https:' ? 'wss://' : 'ws://') + loc.host + path;
}

export class QuorvaneSocket {
  // handlers: onMessage(data), onError(socket), onOpen().
  constructor(path, handlers) {
    this.path = path;
    this.handlers = handlers;
    this.ws = null;
    this.keepAlive = null;
    this.reconnect = null;
    this.closedByPage = false;
  }

  connect() {
    this.closedByPage = false;
    clearTimeout(this.reconnect);
    const ws = new WebSocket(socketUrl(this.path), 'quorvane');
    this.ws = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      this.keepAlive = setInterval(() => this.send({ action: 'KeepAlive' }), KEEP_ALIVE_MS);
      if (this.handlers.onOpen) this.handlers.onOpen();
    };
    ws.onmessage = (ev) => {
      let data;
      try {
        data = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (this.handlers.onMessage) this.handlers.onMessage(data);
    };
    ws.onerror = () => {
      if (this.handlers.onError) this.handlers.onError(this);
    };
    ws.onclose = () => {
      clearInterval(this.keepAlive);
      if (this.ws !== ws) return;
      if (opened && !this.closedByPage) {
        this.reconnect = setTimeout(() => this.connect(), RECONNECT_MS);
      }
    };
    return this;
  }

  send(obj) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(obj));
  }

  disconnect() {
    this.closedByPage = true;
    clearInterval(this.keepAlive);
    clearTimeout(this.reconnect);
    if (this.ws && this.ws.readyState <= WebSocket.OPEN) this.ws.close(1000);
    this.ws = null;
  }

  // The page's own reaction to an error: close, and try again after `ms`.
  retryAfter(ms) {
    this.disconnect();
    this.reconnect = setTimeout(() => this.connect(), ms);
  }
}
