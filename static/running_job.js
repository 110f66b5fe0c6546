// A page that starts jobs of some kind shows the one that is running when
// it opens: "Running since 10:02:31 (started by root)", its transcript from
// the first line, following live, and its start buttons held until it ends.
// A reload mid-run shows the same.
import { api } from "/static/api.js";

function timeOfDay(rfc3339) {
  return new Date(rfc3339).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
}

export function runningText(job) {
  return `Running since ${timeOfDay(job.started)} (started by ${job.user || "unknown"})`;
}

// Follows job `id` from its first line: onLine(text) for each line,
// onEnd(record) once it has ended. Returns a function that stops following.
export function followJob(id, { onLine, onEnd }) {
  const source = new EventSource(`/api/jobs/${id}/stream`);
  source.onmessage = (event) => onLine && onLine(event.data);
  source.addEventListener("end", (event) => {
    source.close();
    let record = null;
    try { record = JSON.parse(event.data); } catch { /* the record is a courtesy */ }
    if (onEnd) onEnd(record);
  });
  const stop = () => source.close();
  window.addEventListener("pagehide", stop);
  return stop;
}

// The running job of one of `kinds`, if any (the newest), or null.
export async function runningJob(kinds) {
  const reply = await api("/api/jobs?state=running");
  if (!reply.ok || !reply.data) return null;
  return (reply.data.jobs || []).find((job) => kinds.includes(job.kind)) || null;
}
