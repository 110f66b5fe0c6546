// A page that starts jobs of some kind shows the one that is running when
// it opens: "Running since 10:02:31 (started by root)", its transcript from
// the first line, following live, and its start buttons held until it ends.
// A reload mid-run shows the same.
import { html } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { isFailureLine } from "/static/failure_lines.js";
import { followJob } from "/static/sse.js";

// Follows job `id` from its first line: onLine(text) for each line,
// onEnd(record) once it has ended. Returns a function that stops following.
export { followJob };

function timeOfDay(rfc3339) {
  return new Date(rfc3339).toLocaleTimeString([], {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hour12: false,
  });
}

export function runningText(job) {
  return `Running since ${timeOfDay(job.started)} (started by ${job.user || "unknown"})`;
}

// The running job of one of `kinds`, if any (the newest), or null.
export async function runningJob(kinds) {
  const reply = await api("/api/jobs?state=running");
  if (!reply.ok || !reply.data) return null;
  return (reply.data.jobs || []).find((job) => kinds.includes(job.kind)) || null;
}

// The card a page shows for a running job: "Running since ..." and a link to
// the job, then its lines so far (styled in shell.css).
export function jobCard(job, lines) {
  return html`
    <div class="card job-card" id="running-job">
      <h3 class="job-card-title">${runningText(job)}</h3>
      <p class="job-card-link"><a href="/jobs?job=${job.id}">Job ${job.id}${job.title ? ": " + job.title : ""}</a></p>
      <pre class="job-card-lines" aria-label="Running job output">${lines.map(
        (line, i) => html`${i ? "\n" : ""}<span class=${isFailureLine(line) ? "terminal-failure" : ""}>${line}</span>`,
      )}</pre>
    </div>`;
}

// Watches for a running job of one of `kinds` when a page opens: `view` is
// {job, lines} while one runs (job null otherwise); onChange() after each
// change, onEnd(record) once it has ended.
export async function watchRunningJob(kinds, view, { onChange, onEnd }) {
  const job = await runningJob(kinds);
  if (!job) return;
  view.job = job;
  view.lines = [];
  onChange();
  followJob(job.id, {
    onLine: (line) => {
      view.lines.push(line);
      onChange();
    },
    onEnd: (record) => {
      view.job = null;
      view.lines = [];
      onChange();
      if (onEnd) onEnd(record);
    },
  });
}
