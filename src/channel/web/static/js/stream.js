// Follows one request's event log over server-sent events. Every event carries its sequence
// number as the frame id, so a dropped connection resumes after the last event seen; events at
// or below that number are never handed on twice.

const MAX_RETRIES = 5;

// handlers: onEvent(event), onEnd() after `stream_end`, onResync() when the cursor no longer
// fits the log or the request is unknown (the caller reloads the stored transcript).
export function followStream(requestId, afterSeq, handlers) {
  let lastSeq = Number(afterSeq) || 0;
  let source = null;
  let closed = false;
  let retries = 0;
  let retryTimer = null;

  const close = () => {
    closed = true;
    clearTimeout(retryTimer);
    if (source) source.close();
    source = null;
  };

  const giveUp = (why) => {
    if (closed) return;
    close();
    handlers.onResync(why);
  };

  const open = () => {
    if (closed) return;
    const url = `/stream?request_id=${encodeURIComponent(requestId)}&after_seq=${lastSeq}`;
    source = new EventSource(url, { withCredentials: true });
    source.onmessage = (msg) => {
      let ev;
      try {
        ev = JSON.parse(msg.data);
      } catch {
        return;
      }
      if (!ev || typeof ev !== 'object') return;
      if (ev.type === 'resync_required') return giveUp(ev.reason || 'resync');
      if (ev.type === 'error' && ev.reason === 'unknown_request') return giveUp('unknown_request');
      const seq = Number(ev.seq);
      if (Number.isFinite(seq)) {
        if (seq <= lastSeq) return;
        lastSeq = seq;
      }
      retries = 0;
      try {
        handlers.onEvent(ev);
      } catch (e) {
        console.error('stream event handler failed', e);
      }
      if (ev.type === 'stream_end') {
        close();
        handlers.onEnd();
      }
    };
    source.onerror = () => {
      if (closed) return;
      // The browser reconnects by itself (sending Last-Event-ID) while the state is CONNECTING;
      // a refused answer closes the source, and repeated drops without progress end the attempt.
      retries += 1;
      if (retries > MAX_RETRIES) return giveUp('lost');
      if (source.readyState === EventSource.CLOSED) {
        source = null;
        retryTimer = setTimeout(open, 500 * retries);
      }
    };
  };

  open();
  return { close, get lastSeq() { return lastSeq; } };
}
