// The file manager page in a real browser against a scratch folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  mkdtempSync,
  mkdirSync,
  writeFileSync,
  readFileSync,
  rmSync,
  statSync,
  truncateSync,
  existsSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  launchBrowser,
  startOtpPanel,
  pagesFor,
  sessionFor,
  screenshot,
  waitForText,
  pageScrollWidth,
  answerDialog,
  dialogText,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";

// A 2x2 red PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);

let panel, browser, session, dir;
const withPage = pagesFor(() => ({ browser, panel, session }));

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "vt-fm-"));
  mkdirSync(join(dir, "docs"));
  writeFileSync(join(dir, "notes.txt"), "hello\n");
  writeFileSync(join(dir, "pic.png"), PNG);
  writeFileSync(join(dir, "empty.txt"), "");
  writeFileSync(join(dir, "kilo.bin"), Buffer.alloc(1536));
  writeFileSync(join(dir, "mega.bin"), "");
  truncateSync(join(dir, "mega.bin"), 3 * 1024 * 1024 + 123456);
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const rows = (page) => page.locator("#files-app tbody tr.fm-row:not(.fm-parent)");
const row = (page, name) => page.locator(`#files-app tr.fm-row[data-name="${name}"]`);

const notice = (page) => page.locator("#files-app .fm-notice-text");

async function until(check) {
  for (let i = 0; i < 6000 && !(await check()); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(await check());
}

test("files page: browse, sizes, fragment history, path bar", async () => {
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto(`/files#${dir}`);
    await row(page, "notes.txt").waitFor();
    assert.equal(await page.locator(".page-title").innerText(), "FILE_EXPLORER_V1.0");
    assert.deepEqual(await page.locator("#files-app thead th").allInnerTexts(), [
      "",
      "NAME",
      "PERMS / OWNER",
      "SIZE",
      "MODIFIED",
      "ACTIONS",
    ]);
    assert.deepEqual(
      await rows(page).evaluateAll((trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[3].textContent])),
      [
        ["docs/", "--"],
        ["empty.txt", "0 B"],
        ["kilo.bin", "1.5 KB"],
        ["mega.bin", "3.12 MB"],
        ["notes.txt", "6 B"],
        ["pic.png", "79 B"],
      ],
    );
    assert.equal(await row(page, "notes.txt").locator(".fm-perms").innerText(), "0644 | root:root");
    assert.equal(await row(page, "docs").locator(".fm-icon").innerText(), "📁");
    // Each action an icon, named for screen readers and on hover; the label itself hidden on a wide screen.
    const actions = (name) =>
      row(page, name)
        .locator("button")
        .evaluateAll((b) =>
          b.map((x) => ({
            name: x.getAttribute("aria-label"),
            title: x.title,
            icon: x.querySelector("svg") !== null,
            width: x.getBoundingClientRect().width,
          })),
        );
    const names = ["Permissions", "Edit", "Preview", "Download", "Delete"];
    for (const [entry, want] of [
      ["notes.txt", names],
      ["docs", ["Permissions", "Delete"]],
    ]) {
      const got = await actions(entry);
      assert.deepEqual(
        got.map((a) => [a.name, a.title, a.icon]),
        want.map((n) => [n, n, true]),
        entry,
      );
      for (const a of got) assert.ok(a.width < 40, `${a.name} is ${a.width} px wide`);
    }
    assert.equal(await row(page, "notes.txt").getByRole("button", { name: "Download" }).count(), 1);
    // The path bar: "/" then each element; only the last is plain text.
    const parts = dir.split("/").filter(Boolean);
    assert.deepEqual(await page.locator(".fm-pathbar .fm-crumb").allInnerTexts(), ["/", ...parts]);
    assert.equal(await page.locator(".fm-pathbar button.fm-crumb").count(), parts.length);
    await screenshot(page, "files-desktop");
    assert.ok((await pageScrollWidth(page)) <= DESKTOP.width);

    await row(page, "docs").locator(".fm-name").click();
    await waitForText(page.locator("#files-app td.empty"), "Empty directory.");
    await until(async () => decodeURIComponent(new URL(page.url()).hash.slice(1)) === `${dir}/docs`);
    await page.locator(".fm-parent .fm-name").click();
    await row(page, "docs").waitFor();
    await page.goBack();
    await waitForText(page.locator("#files-app td.empty"), "Empty directory.");
    await page.goBack();
    await row(page, "notes.txt").waitFor();

    // Typing a folder into the path bar; Escape leaves it unchanged.
    await page.locator(".fm-pathbar").click({ position: { x: 600, y: 10 } });
    const field = page.locator(".fm-path-input");
    await field.waitFor();
    await until(() =>
      field.evaluate((f) => document.activeElement === f && f.selectionEnd - f.selectionStart === f.value.length),
    );
    await field.press("Escape");
    await field.waitFor({ state: "detached" });
    await page.locator(".fm-pathbar").click({ position: { x: 600, y: 10 } });
    await field.fill(`${dir}/docs/`);
    await field.press("Enter");
    await waitForText(page.locator("#files-app td.empty"), "Empty directory.");
    assert.equal(await page.locator(".fm-pathbar .fm-crumb.current").innerText(), "docs");
  });
});

test("files page: edit and save, preview an image, permissions, upload, new entries, delete", async () => {
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto(`/files#${dir}`);
    await row(page, "notes.txt").waitFor();

    // Clicking a text file opens it read-only; E opens it for editing.
    await row(page, "notes.txt").locator(".fm-name").click();
    await waitForText(page.locator(".fm-dialog-title"), `PREVIEW: ${dir}/notes.txt`);
    await page.locator(".fm-editor .monaco-editor").waitFor();
    assert.equal(await page.getByRole("button", { name: "SAVE_CHANGES" }).count(), 0);
    await page.keyboard.press("Escape");
    await page.locator(".fm-editor").waitFor({ state: "detached" });

    await row(page, "notes.txt").getByTitle("Edit").click();
    await waitForText(page.locator(".fm-dialog-title"), `EDITING: ${dir}/notes.txt`);
    await page.locator(".fm-editor .monaco-editor .view-lines").waitFor();
    await until(() => page.evaluate(() => window.monaco?.editor.getModels().some((m) => m.getValue() === "hello\n")));
    await page.evaluate(() => window.monaco.editor.getEditors()[0].setValue("changed in the browser\n"));
    await screenshot(page, "files-editor");
    await page.getByRole("button", { name: "SAVE_CHANGES" }).click();
    await page.locator(".fm-editor").waitFor({ state: "detached" });
    await waitForText(notice(page), "File saved.");
    assert.equal(readFileSync(join(dir, "notes.txt"), "utf8"), "changed in the browser\n");

    // An image opens the preview, loaded through the download route.
    await row(page, "pic.png").locator(".fm-name").click();
    const img = page.locator(".fm-preview img");
    await img.waitFor();
    await until(() => img.evaluate((i) => i.complete && i.naturalWidth === 2));
    assert.equal(await page.locator(".fm-preview .fm-path").innerText(), `${dir}/pic.png`);
    await screenshot(page, "files-preview");
    await page.locator(".fm-preview").click({ position: { x: 5, y: 5 } });
    await img.waitFor({ state: "detached" });
    await row(page, "kilo.bin").getByTitle("Preview").click();
    await waitForText(page.locator(".fm-preview p"), "Preview not available for this file type.");
    await page.keyboard.press("Escape");
    await page.locator(".fm-preview").waitFor({ state: "detached" });

    // Permissions: prefilled mode, owner and group remembered from the last use.
    await row(page, "notes.txt").getByTitle("Permissions").click();
    assert.equal(await page.locator(".fm-perm-mode").inputValue(), "0644");
    assert.equal(await page.locator(".fm-perm-owner").inputValue(), "root");
    // What is not 3 or 4 octal digits is refused in the dialog: nothing is sent.
    for (const typed of ["999", "12", "07555", "rw-"]) {
      await page.locator(".fm-perm-mode").fill(typed);
      await page.getByRole("button", { name: "APPLY" }).click();
      await waitForText(
        page.locator(".fm-perm-error"),
        `"${typed}" is not a mode: type 3 or 4 octal digits (0-7), e.g. 0644 or 4755.`,
      );
    }
    assert.equal(statSync(join(dir, "notes.txt")).mode & 0o7777, 0o644);
    await page.locator(".fm-perm-mode").fill("0600");
    await page.locator(".fm-perm-owner").fill("vtadmin");
    await page.locator(".fm-perm-group").fill("vtlocked");
    await screenshot(page, "files-permissions");
    await page.getByRole("button", { name: "APPLY" }).click();
    await waitForText(notice(page), "Permissions updated. / Ownership updated.");
    await waitForText(row(page, "notes.txt").locator(".fm-perms"), "0600 | vtadmin:vtlocked");
    const st = statSync(join(dir, "notes.txt"));
    assert.deepEqual([st.mode & 0o777, st.uid, st.gid], [0o600, 2001, 2002]);
    // Four digits carry the special bits, and the dialog shows them again.
    await row(page, "kilo.bin").getByTitle("Permissions").click();
    assert.equal(await page.locator(".fm-perm-owner").inputValue(), "vtadmin");
    await page.locator(".fm-perm-mode").fill("4750");
    await page.getByRole("button", { name: "APPLY" }).click();
    await page.locator(".fm-perms-overlay").waitFor({ state: "detached" });
    await until(() => (statSync(join(dir, "kilo.bin")).mode & 0o7777) === 0o4750);
    await row(page, "kilo.bin").getByTitle("Permissions").click();
    assert.equal(await page.locator(".fm-perm-mode").inputValue(), "4750");
    await page.getByRole("button", { name: "CANCEL" }).click();
    await page.locator(".fm-perms-overlay").waitFor({ state: "detached" });

    // New file and folder from the page's own form; a name that exists is refused in words.
    const create = async (button, name) => {
      await page.getByRole("button", { name: button }).click();
      await page.locator(".fm-create-name").fill(name);
      await page.locator(".fm-create-name").press("Enter");
    };
    await create("+ NEW_FILE", "made.txt");
    await row(page, "made.txt").waitFor();
    await waitForText(notice(page), "File created.");
    await create("+ NEW_DIR", "newdir/inner");
    await row(page, "newdir").waitFor();
    assert.ok(statSync(join(dir, "newdir/inner")).isDirectory());
    await create("+ NEW_FILE", "made.txt");
    await waitForText(page.locator(".fm-create-error"), "File already exists");
    await screenshot(page, "files-new-file");
    await page.getByRole("button", { name: "CANCEL" }).click();
    await page.locator(".fm-create").waitFor({ state: "detached" });

    // Delete asks in the shared dialog; CANCEL keeps the file.
    await row(page, "made.txt").getByRole("button", { name: "Delete" }).click();
    assert.equal(await dialogText(page), `Delete ${dir}/made.txt? This cannot be undone.`);
    await screenshot(page, "files-delete-dialog");
    await answerDialog(page, "CANCEL");
    assert.ok(existsSync(join(dir, "made.txt")));
    await row(page, "made.txt").getByRole("button", { name: "Delete" }).click();
    await answerDialog(page, "DELETE");
    await row(page, "made.txt").waitFor({ state: "detached" });
    assert.equal(existsSync(join(dir, "made.txt")), false);
  });
});

test("files page: several files in one upload; each existing one asks REPLACE or SKIP", async (t) => {
  const up = mkdtempSync(join(tmpdir(), "vt-fm-up-"));
  t.after(() => rmSync(up, { recursive: true, force: true }));
  writeFileSync(join(up, "old.txt"), "old");
  writeFileSync(join(up, "keep.txt"), "keep");
  await withPage(DESKTOP, async ({ page }) => {
    const uploads = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && (r.headers()["content-type"] ?? "").startsWith("multipart/form-data"))
        uploads.push(r.url());
    });
    await page.goto(`/files#${up}`);
    await row(page, "old.txt").waitFor();
    assert.equal(await page.locator(".fm-upload").evaluate((i) => i.multiple), true);
    const file = (name, text) => ({ name, mimeType: "text/plain", buffer: Buffer.from(text) });
    await page
      .locator(".fm-upload")
      .setInputFiles([file("new.txt", "new"), file("old.txt", "replaced"), file("keep.txt", "lost")]);

    // Asked per existing file, in turn, before anything is sent; a new one is sent without asking.
    const question = (name) => `${name} already exists in ${up}. Replace it with the uploaded file?`;
    assert.equal(await dialogText(page), question("old.txt"));
    await screenshot(page, "files-upload-exists");
    // The next question follows at once in the same dialog.
    await page.locator(".vt-dialog[open]").getByRole("button", { name: "REPLACE", exact: true }).click();
    await waitForText(page.locator(".vt-dialog[open] .vt-dialog-message"), question("keep.txt"));
    assert.equal(uploads.length, 0);
    await answerDialog(page, "SKIP");
    await waitForText(notice(page), "Uploaded: new.txt\nUploaded: old.txt\nSkipped: keep.txt");
    await row(page, "new.txt").waitFor();
    assert.deepEqual(
      ["new.txt", "old.txt", "keep.txt"].map((n) => readFileSync(join(up, n), "utf8")),
      ["new", "replaced", "keep"],
    );
    assert.equal(uploads.length, 2, "nothing is sent for a skipped file");

    // CANCEL sends nothing, not even the new file.
    await page.locator(".fm-upload").setInputFiles([file("later.txt", "later"), file("keep.txt", "lost")]);
    assert.equal(await dialogText(page), question("keep.txt"));
    await answerDialog(page, "CANCEL");
    await waitForText(notice(page), "Upload cancelled: nothing was sent.");
    assert.equal(existsSync(join(up, "later.txt")), false);
    assert.equal(readFileSync(join(up, "keep.txt"), "utf8"), "keep");
    assert.equal(uploads.length, 2);
  });
});

test("files page: closing the editor or leaving the page with unsaved edits asks first", async (t) => {
  const file = join(dir, "draft.txt");
  writeFileSync(file, "draft\n");
  t.after(() => rmSync(file, { force: true }));
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto(`/files#${dir}`);
    await row(page, "draft.txt").getByRole("button", { name: "Edit" }).click();
    const lines = page.locator(".fm-editor .monaco-editor .view-lines");
    await waitForText(lines, "draft");
    // Unchanged, CLOSE just closes.
    await page.getByRole("button", { name: "CLOSE" }).click();
    await page.locator(".fm-editor").waitFor({ state: "detached" });

    await row(page, "draft.txt").getByRole("button", { name: "Edit" }).click();
    await waitForText(lines, "draft");
    await lines.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("more");
    await waitForText(lines, "draftmore");
    const question = `${file} has changes that are not saved. Close the editor and discard them?`;
    for (const close of [
      () => page.getByRole("button", { name: "CLOSE" }).click(),
      () => page.keyboard.press("Escape"),
    ]) {
      await close();
      assert.equal(await dialogText(page), question);
      await answerDialog(page, "CANCEL");
      assert.equal(await page.locator(".fm-editor").count(), 1, "the editor stays open");
    }
    await screenshot(page, "files-editor-dirty");

    // Leaving the page: the browser's own question.
    const asked = page.waitForEvent("dialog");
    await page.close({ runBeforeUnload: true });
    const leave = await asked;
    assert.equal(leave.type(), "beforeunload");
    await leave.dismiss();
    assert.equal(page.isClosed(), false);
    await waitForText(lines, "draftmore");

    await page.getByRole("button", { name: "CLOSE" }).click();
    await answerDialog(page, "DISCARD");
    await page.locator(".fm-editor").waitFor({ state: "detached" });
    assert.equal(readFileSync(file, "utf8"), "draft\n");
  });
});

test("files page on a phone: each entry a card, every action a labelled button on screen", async () => {
  await withPage(PHONE, async ({ page }) => {
    await page.goto(`/files#${dir}`);
    await row(page, "notes.txt").waitFor();
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, `scroll width ${await pageScrollWidth(page)}`);
    await screenshot(page, "files-phone");
    for (const [name, want] of [
      ["notes.txt", ["Permissions", "Edit", "Preview", "Download", "Delete"]],
      ["docs", ["Permissions", "Delete"]],
    ]) {
      const card = await row(page, name).evaluate((tr) => {
        const box = (el) => el.getBoundingClientRect();
        return {
          name: box(tr.querySelector(".fm-name")),
          actions: box(tr.querySelector(".fm-actions")),
          buttons: [...tr.querySelectorAll(".fm-actions button")].map((b) => ({
            text: b.innerText.trim(),
            left: box(b).left,
            right: box(b).right,
          })),
        };
      });
      assert.ok(card.name.bottom <= card.actions.top, `${name}: the name comes first`);
      assert.deepEqual(
        card.buttons.map((b) => b.text),
        want,
        name,
      );
      for (const b of card.buttons)
        assert.ok(b.left >= 0 && b.right <= PHONE.width, `${name} ${b.text}: ${b.left}-${b.right}`);
    }
    await row(page, "notes.txt").getByRole("button", { name: "Permissions" }).click();
    const box = await page.locator(".fm-perm-dialog").boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, JSON.stringify(box));
    await screenshot(page, "files-phone-permissions");
    await page.getByRole("button", { name: "CANCEL" }).click();
    await row(page, "notes.txt").getByRole("button", { name: "Delete" }).click();
    assert.equal(await dialogText(page), `Delete ${dir}/notes.txt? This cannot be undone.`);
    await screenshot(page, "files-phone-delete-dialog");
    await answerDialog(page, "CANCEL");
    assert.ok(existsSync(join(dir, "notes.txt")));
  });
});
