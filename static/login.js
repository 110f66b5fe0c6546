// The login form: user name and password, then the authenticator code when
// the account asks for one. The API answers in codes; the form in words.
import { api } from "/static/api.js";

/** Words for a refused login: the reply's code, and the wait when there is one. */
export function loginWords(reply) {
  switch (reply.data?.message) {
    case "INVALID_CREDENTIALS": return "Wrong user name or password";
    case "TOO_MANY_ATTEMPTS": {
      const wait = Number(reply.data.retry_after);
      return wait > 0 ? `Too many attempts, try again in ${wait} s` : "Too many attempts, try again shortly";
    }
    case "INVALID_TOTP": return "Wrong or reused two-factor code";
    case "TOTP_REQUIRED": return "Enter the code from your authenticator app";
    case "INVALID_REQUEST": return "The panel could not read the login request; reload the page and try again";
    default: return reply.message || "Login failed";
  }
}

const userField = document.getElementById("login-username");
const passField = document.getElementById("login-password");
const button = document.getElementById("login-button");
const errorBox = document.getElementById("login-error");
const totpBox = document.getElementById("login-totp-field");
const totpField = document.getElementById("login-totp");

function showError(message) {
  errorBox.textContent = message;
  errorBox.hidden = false;
}

function hideError() {
  errorBox.hidden = true;
}

function restoreButton() {
  button.disabled = false;
  button.textContent = "Authenticate";
}

async function submitLogin() {
  const username = userField.value;
  const password = passField.value;
  if (!username || !password || button.disabled) return;

  button.disabled = true;
  button.textContent = "Verifying...";
  hideError();

  const reply = await api("/api/login", totpBox.hidden ? { username, password }
    : { username, password, totp: totpField.value.trim() });
  if (reply.ok && reply.data?.status === "success") {
    window.location.href = "/";
    return;
  }
  if (reply.data?.message === "TOTP_REQUIRED" && totpBox.hidden) {
    // The password was right: the account also wants its authenticator code.
    totpBox.hidden = false;
    restoreButton();
    totpField.focus();
    return;
  }
  showError(reply.data ? loginWords(reply) : reply.message);
  restoreButton();
}

if (button) {
  document.getElementById("login-form").addEventListener("submit", (event) => event.preventDefault());
  button.addEventListener("click", submitLogin);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      submitLogin();
    }
  });
  for (const field of [userField, passField, totpField]) field.addEventListener("input", hideError);
}
