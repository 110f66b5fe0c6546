// The one way a page follows a server-sent event stream: the live log, a
// job's transcript, a stream of a page's own. Every stream closes when the
// page goes away.
//
//   follow(url, { onMessage, events, onError }) -> EventSource
//     onMessage  (data, event) for each unnamed message
//     events     { name: (data, event) => void } for named events
//     onError    (event) when the stream fails (the browser retries unless it is closed)
//   followJob(id, { onLine, onEnd }) -> stop()
//     onLine     (text, seq) for each line of the transcript, from the first
//     onEnd      (record) once the job has ended (its record, or null)

export function follow(url, { onMessage, events = {}, onError } = {}) {
  const source = new EventSource(url);
  if (onMessage) source.onmessage = (event) => onMessage(event.data, event);
  for (const [type, handler] of Object.entries(events)) {
    source.addEventListener(type, (event) => handler(event.data, event));
  }
  if (onError) source.onerror = onError;
  window.addEventListener("pagehide", () => source.close(), { once: true });
  return source;
}

// A job's transcript: its lines in order, then its end with the job's record.
export function followJob(id, { onLine, onEnd } = {}) {
  const source = follow(`/api/jobs/${encodeURIComponent(id)}/stream`, {
    onMessage: (text, event) => onLine && onLine(text, Number(event.lastEventId)),
    events: {
      end: (data) => {
        source.close();
        let record = null;
        try {
          record = JSON.parse(data);
        } catch {
          /* the record is a courtesy */
        }
        if (onEnd) onEnd(record);
      },
    },
  });
  return () => source.close();
}

/**
 * Opens a stream at `url` and passes each message's data to `onMessage`.
 * On an error the error is printed to the console and `onError`, when given,
 * is called with it. Returns the EventSource so the caller can close it.
 */
export function connectSSE(url, onMessage, onError) {
  return follow(url, {
    onMessage: (data) => onMessage(data),
    onError: (err) => {
      console.error("SSE Error:", err);
      if (onError) onError(err);
    },
  });
}

/**
 * Opens a stream at `url` and registers one handler per named event type:
 * `handlers` maps an event name to a function called with (data, event).
 * Returns the EventSource.
 */
export function connectSSEWithEvents(url, handlers) {
  return follow(url, { events: handlers || {} });
}

/** Closes a stream opened by one of the functions above; no-op without one. */
export function closeSSE(source) {
  if (source) source.close();
}
