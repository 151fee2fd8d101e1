// The chats printed to PDF by the real web view: the file holds the chats' text as written, with
// nothing of it read as markup.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { IVRA_BIN, ensureDisplay, makeDataDir, removeDataDir, stopDisplay } from "./harness.mjs";

after(() => stopDisplay());

// Printing from the hidden web view does not finish yet (the print job never reports its end),
// so this check is skipped until it does; the export is not offered as working meanwhile.
test.skip("the PDF export holds the chats' text and none of it as markup", async () => {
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
