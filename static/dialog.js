// The one dialog of the panel, for every question asked before an action:
// a stop, restart, disable, delete, kill, upgrade or firewall change, or a
// choice between several answers. Escape or CANCEL answers null; focus goes
// back to whatever had it before.
import { html, render } from "/static/lit-html.js";

let dialog = null;
// The question on screen: settled once, by a button, Escape, or a newer question.
let current = null;

function element() {
  if (dialog) return dialog;
  dialog = document.createElement("dialog");
  dialog.className = "vt-dialog";
  dialog.setAttribute("role", "alertdialog");
  dialog.setAttribute("aria-modal", "true");
  dialog.setAttribute("aria-labelledby", "vt-dialog-title");
  dialog.setAttribute("aria-describedby", "vt-dialog-message vt-dialog-detail");
  // Escape: the browser closes the dialog; the question answers null.
  dialog.addEventListener("cancel", () => current && current.settle(null));
  document.body.appendChild(dialog);
  return dialog;
}

// Asks and waits: the chosen button's value, or null.
// buttons: [{ label, value, kind: "danger" | "primary" | "ghost" }]; CANCEL comes last.
// detail: more words under the question, kept apart from it; warning: a
// consequence to weigh (a rule that lets the panel in), set apart as a warning.
//
// The answer is taken from the button itself when it is pressed, never from
// the dialog's close event, which the browser delivers later: a question
// asked right after another must not see the older one's close.
export function ask({ title, message, detail = "", warning = "", buttons }) {
  const box = element();
  if (current) current.settle(null);
  if (box.open) box.close();
  const opener = document.activeElement;
  return new Promise((resolve) => {
    const question = {
      done: false,
      settle(answer) {
        if (this.done) return;
        this.done = true;
        if (current === this) current = null;
        if (box.open) box.close();
        if (opener && typeof opener.focus === "function" && opener.isConnected) opener.focus();
        resolve(answer);
      },
    };
    current = question;
    const choose = (event) => {
      event.preventDefault();
      const index = event.submitter ? event.submitter.value : "";
      question.settle(index === "" ? null : buttons[Number(index)].value);
    };
    render(
      html`<form method="dialog" @submit=${choose}>
        <h2 class="vt-dialog-title" id="vt-dialog-title">${title}</h2>
        <p class="vt-dialog-message" id="vt-dialog-message">${message}</p>
        ${detail ? html`<p class="vt-dialog-detail" id="vt-dialog-detail">${detail}</p>` : ""}
        ${warning ? html`<p class="vt-dialog-warning" id="vt-dialog-warning">${warning}</p>` : ""}
        <div class="vt-dialog-actions">
          ${buttons.map((b, i) => html`<button class="btn btn-${b.kind || "primary"}" value=${String(i)}>${b.label}</button>`)}
          <button class="btn btn-ghost" value="">CANCEL</button>
        </div>
      </form>`,
      box,
    );
    const described = ["vt-dialog-message", detail && "vt-dialog-detail", warning && "vt-dialog-warning"];
    box.setAttribute("aria-describedby", described.filter(Boolean).join(" "));
    box.showModal();
    // The safe answer has the focus: Enter alone never confirms.
    box.querySelector(".vt-dialog-actions button:last-child").focus();
  });
}

// A yes/no question before an action: true only when it was confirmed.
export async function confirmAction({ title, message, detail = "", warning = "", confirm = "CONFIRM", danger = true }) {
  const answer = await ask({
    title,
    message,
    detail,
    warning,
    buttons: [{ label: confirm, value: true, kind: danger ? "danger" : "primary" }],
  });
  return answer === true;
}
