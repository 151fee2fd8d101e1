// The chats printed to PDF by the real web view: the file holds the chats' text as written, with
// nothing of it read as markup.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { AppSession, IVRA_BIN, artifact, click, ensureDisplay, makeDataDir, removeDataDir, sleep, stopDisplay } from "./harness.mjs";

after(() => stopDisplay());

test("the PDF export holds the chats' text and none of it as markup", async () => {
  const display = await ensureDisplay();
  const dataDir = makeDataDir();
  try {
    const env = { ...process.env, IVRA_DATA_DIR: dataDir, DISPLAY: display };
    const ivra = (...args) => execFileSync(IVRA_BIN, args, { env, encoding: "utf8" });
    const now = 1736000000000;
    const threads = [{ id: "t-1", topicTitle: "Sleep <em>worries</em>", summary: "", createdAt: now, updatedAt: now + 5000 }];
    const messages = [
      { id: "u-1", role: "user", text: "I keep writing <b>bold</b> & <script>alert(1)</script> notes", ts: now },
      { id: "a-1", role: "assistant", text: "Tell me more about the notes.\nWhat happens at night?", ts: now + 1000 },
    ];
    ivra("call", "store.setItem", JSON.stringify(["ivra.chat.threads", JSON.stringify(threads)]));
    ivra("call", "store.setItem", JSON.stringify(["thought_chat:t-1", JSON.stringify(messages)]));

    const pdf = join(dataDir, "chats.pdf");
    const printed = ivra("call", "account.exportIvraChatsPdf", JSON.stringify([{ path: pdf }]));
    assert.equal(JSON.parse(printed), pdf);
    assert.ok(existsSync(pdf));
    assert.deepEqual(readdirSync(dataDir).filter((name) => name.includes(".tmp-")), []);

    const text = execFileSync("pdftotext", ["-layout", pdf, "-"], { encoding: "utf8" }).replace(/\s+/g, " ");
    for (const expected of [
      "Ivra chats export",
      "Sleep <em>worries</em>",
      "I keep writing <b>bold</b> & <script>alert(1)</script> notes",
      "Tell me more about the notes.",
      "What happens at night?",
      "You",
      "Ivra",
    ]) {
      assert.ok(text.includes(expected), `missing: ${expected}\n${text}`);
    }
    for (const leaked of ["&lt;", "&amp;", "<br>", "class=", "<div"]) assert.ok(!text.includes(leaked), `leaked: ${leaked}`);

    // With no chats there is nothing to print and no file.
    const empty = makeDataDir();
    try {
      const none = execFileSync(IVRA_BIN, ["call", "account.exportIvraChatsPdf", JSON.stringify([{ path: join(empty, "x.pdf") }])], {
        env: { ...env, IVRA_DATA_DIR: empty },
        encoding: "utf8",
      });
      assert.equal(none.trim(), "null");
      assert.ok(!existsSync(join(empty, "x.pdf")));
    } finally {
      removeDataDir(empty);
    }
  } finally {
    removeDataDir(dataDir);
  }
});

const pdfText = (path) => execFileSync("pdftotext", ["-layout", path, "-"], { encoding: "utf8" }).replace(/\s+/g, " ");

function seedChats(env) {
  const now = 1736000000000;
  const threads = [{ id: "t-1", topicTitle: "Evening <i>walks</i>", summary: "", createdAt: now, updatedAt: now + 5000 }];
  const messages = [{ id: "u-1", role: "user", text: "Walking helps & <u>clears</u> my head", ts: now }];
  for (const [key, value] of [["ivra.chat.threads", threads], ["thought_chat:t-1", messages]]) {
    execFileSync(IVRA_BIN, ["call", "store.setItem", JSON.stringify([key, JSON.stringify(value)])], { env });
  }
}

test("Export PDF in Settings prints the chats from the running window and says where", async (t) => {
  const dataDir = makeDataDir();
  const exports = join(dataDir, "exports");
  mkdirSync(exports);
  const env = { IVRA_AUTOMATION_SAVE_FOLDER: exports, LANGUAGE: "en", LANG: "en_US.UTF-8", LC_ALL: "" };
  const cliEnv = { ...process.env, ...env, IVRA_DATA_DIR: dataDir };
  execFileSync(IVRA_BIN, ["call", "frame.completeOnboarding", JSON.stringify([{ startTopic: "", consentChoice: "allow" }])], {
    env: cliEnv,
  });
  execFileSync(IVRA_BIN, ["call", "store.removeItem", JSON.stringify(["ivra.chat.startTopicKey"])], { env: cliEnv });
  seedChats(cliEnv);
  const app = await AppSession.start({ dataDir, env });
  t.after(async () => {
    await app.stop();
    removeDataDir(dataDir);
  });
  await app.waitFor("return document.querySelector('[data-screen]')?.dataset.screen === 'MainTabs'");
  await click(app, '[data-tab="Settings"]');
  await click(app, '[data-row="pdf"]');
  const said = await app.waitFor("return document.querySelector('[role=alertdialog] p')?.textContent ?? false", {
    timeout: 60000,
  });
  await artifact(app, "chats-pdf-exported.png");
  const [file] = readdirSync(exports);
  assert.match(file ?? "", /\.pdf$/);
  assert.ok(said.includes(join(exports, file)), said);
  const text = pdfText(join(exports, file));
  for (const expected of ["Evening <i>walks</i>", "Walking helps & <u>clears</u> my head"]) {
    assert.ok(text.includes(expected), `missing: ${expected}\n${text}`);
  }
});

test("a print that does not finish in time is reported and leaves no file", async () => {
  await ensureDisplay();
  const dataDir = makeDataDir();
  try {
    const env = { ...process.env, IVRA_DATA_DIR: dataDir, DISPLAY: await ensureDisplay(), IVRA_PRINT_TIME_LIMIT_MS: "1" };
    seedChats(env);
    const pdf = join(dataDir, "late.pdf");
    const run = spawnSync(IVRA_BIN, ["call", "account.exportIvraChatsPdf", JSON.stringify([{ path: pdf }])], {
      env,
      encoding: "utf8",
      timeout: 60000,
    });
    assert.equal(run.status, 1, run.stderr);
    assert.match(run.stderr, /did not finish in time/);
    assert.equal(run.stdout, "");
    await sleep(2000);
    assert.deepEqual(readdirSync(dataDir).filter((name) => name.includes(".pdf")), []);
  } finally {
    removeDataDir(dataDir);
  }
});
