// The login form: user name and password, then the authenticator code when
// the account asks for one. The error box shows the API's code with its words
// before it: "Wrong user name or password (INVALID_CREDENTIALS)".
import { api, wordsFor } from "/static/api.js";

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

// What the error box says about a reply that was not a success: the reply's
// code ("AUTHENTICATION_FAILED" when it has none, "CONNECTION_ERROR" when no
// JSON reply came), with its words before it where there are any.
function loginErrorText(reply) {
  if (!reply.data || typeof reply.data !== "object") {
    const why = reply.status === 0 ? "Cannot reach the panel" : "The panel's answer was not understood";
    return `${why} (CONNECTION_ERROR)`;
  }
  const said = reply.data.message;
  if (typeof said !== "string" || !said) return "Login failed (AUTHENTICATION_FAILED)";
  // reply.message: the code in words, with the Retry-After time where it applies.
  const words = reply.message || wordsFor(said);
  return words !== said ? `${words} (${said})` : said;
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

  const reply = await api(
    "/api/login",
    totpBox.hidden ? { username, password } : { username, password, totp: totpField.value.trim() },
  );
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
  showError(loginErrorText(reply));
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
