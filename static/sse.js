// Small helpers around the browser's EventSource for pages that follow a
// server-sent event stream of their own.

/**
 * Opens a stream at `url` and passes each message's data to `onMessage`.
 * On an error the error is printed to the console and `onError`, when given,
 * is called with it. Returns the EventSource so the caller can close it.
 */
export function connectSSE(url, onMessage, onError) {
  const source = new EventSource(url);
  source.onmessage = (event) => onMessage(event.data);
  source.onerror = (err) => {
    console.error("SSE Error:", err);
    if (onError) onError(err);
  };
  return source;
}

/**
 * Opens a stream at `url` and registers one handler per named event type:
 * `handlers` maps an event name to a function called with (data, event).
 * Returns the EventSource.
 */
export function connectSSEWithEvents(url, handlers) {
  const source = new EventSource(url);
  for (const [type, handler] of Object.entries(handlers || {})) {
    source.addEventListener(type, (event) => handler(event.data, event));
  }
  return source;
}

/** Closes a stream opened by one of the functions above; no-op without one. */
export function closeSSE(source) {
  if (source) source.close();
}
