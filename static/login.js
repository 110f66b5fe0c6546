// The login form: user name and password, then the authenticator code when
// the account asks for one. The API answers in codes; api() gives the words
// ("Too many attempts, try again in N s" from Retry-After).
import { api } from "/static/api.js";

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
  showError(reply.message || "Login failed");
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
