// Remembrance profiles in the real window: from a fresh data folder a grief chat offers its
// "Memory profile" card, a profile is made with a label and one story, saved into continuity
// memory, and listed with its readiness; back in the chat the card has done its job.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { AppSession, artifact, click, core, currentScreen, makeDataDir, removeDataDir, result, sleep, stopDisplay, typeInto } from "./harness.mjs";

after(() => stopDisplay());

const screenIs = (name) => `return ${currentScreen.replace(/^return /, "")} === '${name}'`;
const alertShown = (title) => `return document.querySelector('[data-alert]')?.dataset.alert === ${JSON.stringify(title)}`;

test("a remembrance profile is made from a grief chat, saved to memory and listed", async () => {
  const dataDir = makeDataDir();
  const story = "Singing in the car on the way to the lake";
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  try {
    const app = await AppSession.start({ dataDir });
    try {
      await app.waitFor("return document.querySelectorAll('[data-chat-home] [data-topic]').length > 10");
      await click(app, "[data-topic=grief]");
      await app.waitFor("return document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length === 1");
      await app.waitFor("return !!document.querySelector('[data-grief-chat-card]')");
      assert.equal(await app.script("return document.querySelector('[data-action=open-remembrance]').textContent"), "Add memories");
      // The wide window shows the workspace card, whose "Manage memory profile" leads to the same list.
      assert.equal(await app.script("return document.querySelector('[data-action=manage-memory-profile]')?.textContent ?? null"), "Manage memory profile");
      await artifact(app, "grief-chat-card.png");

      await click(app, "[data-action=open-remembrance]");
      await app.waitFor(screenIs("GriefRemembranceMemory"));
      await app.waitFor("return !!document.querySelector('[data-grief-empty]')");
      assert.equal(await app.script("return document.querySelector('[data-counter=profiles]').textContent"), "0Profiles");
      assert.equal(await app.script("return document.querySelectorAll('[data-grief-start] [data-loss-type]').length"), 9);

      // A new profile for a person: a label and one story.
      await click(app, "[data-grief-start] [data-loss-type=person]");
      await app.waitFor(screenIs("GriefRemembranceProfileDetail"));
      await app.waitFor("return !!document.querySelector('[data-field=label]')");
      // Saving with nothing in it stores nothing.
      await click(app, "[data-action=save-profile]");
      await app.waitFor(alertShown("Add something to hold"));
      await click(app, "[data-alert-button]");

      await typeInto(app, "[data-field=label]", "Mia");
      await typeInto(app, "[data-field=roleOrRelation]", "sister");
      // An empty detail is refused with its own message.
      await click(app, "[data-add-card=trait]");
      await app.waitFor("return !!document.querySelector('[data-dialog=grief-card]')");
      await click(app, "[data-action=save-card]");
      await app.waitFor(alertShown("Add one detail"));
      await click(app, "[data-alert-button]");
      await click(app, "[data-action=cancel-card]");

      await click(app, "[data-add-card=story]");
      await app.waitFor("return !!document.querySelector('[data-dialog=grief-card] [data-card-field=content]')");
      assert.equal(
        await app.script("return document.querySelector('[data-card-field=content]').placeholder"),
        "A moment or memory Ivra should be able to hold onto.",
      );
      await typeInto(app, "[data-card-field=content]", `  ${story}  `);
      await click(app, "[data-action=save-card]");
      await app.waitFor("return document.querySelector('[data-grief-card=story] [data-card-content]')?.textContent === arguments[0]", { args: [story] });
      await app.waitFor("return document.querySelector('[data-readiness]:not([data-readiness=\"\"])')?.dataset.readiness === 'enough_to_personalize'");
      await app.waitFor("return (document.querySelector('[data-sample-reply]')?.textContent ?? '').includes('singing in the car')");
      await artifact(app, "grief-editor.png");
      await app.script("document.querySelector('[data-card-group=living_details]').scrollIntoView({ block: 'start' })");
      await artifact(app, "grief-editor-details.png");
      await app.script("document.querySelector('[data-grief-preview]').scrollIntoView({ block: 'center' })");
      await artifact(app, "grief-editor-preview.png");

      await click(app, "[data-action=save-profile]");
      await app.waitFor(alertShown("Saved for grief chats"));
      assert.equal(
        await app.script("return document.querySelector('[data-alert-message]').textContent"),
        "Ivra can now use this remembrance profile more specifically in grief chats.",
      );
      const meta = await result(app, "memory.loadIvraContinuityMeta", []);
      const texts = meta.memoryRecords.map((record) => record.text);
      assert.ok(texts.includes("The user is grieving Mia, their sister."), texts.join("\n"));
      assert.ok(texts.includes(`A memory tied to Mia, their sister: ${story}.`), texts.join("\n"));
      await click(app, "[data-alert-button]");

      // Back on the list: the profile's card with its title and readiness.
      await click(app, "[data-action=back]");
      await app.waitFor(screenIs("GriefRemembranceMemory"));
      await app.waitFor("return !!document.querySelector('[data-grief-profile]')");
      assert.equal(await app.script("return document.querySelector('[data-grief-profile] [data-profile-title]').textContent"), "Mia");
      assert.equal(await app.script("return document.querySelector('[data-grief-profile]').dataset.readiness"), "enough_to_personalize");
      assert.equal(await app.script("return document.querySelector('[data-counter=ready]').textContent"), "1Ready");
      assert.equal(await app.script("return !!document.querySelector('[data-grief-empty]')"), false);
      await artifact(app, "grief-list.png");

      // The chat no longer asks for memories once a usable profile exists.
      await click(app, "[data-action=back]");
      await app.waitFor(screenIs("ThoughtChat"));
      await app.waitFor("return document.querySelectorAll('.ivra-chat-bubble[data-role=assistant]').length === 1");
      await sleep(800);
      assert.equal(await app.script("return !!document.querySelector('[data-grief-chat-card]')"), false);
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});

test("an unreadable remembrance store is reported on the list and left as it was", async () => {
  const dataDir = makeDataDir();
  const damaged = '{"version": 2, "profiles": [{"label": "Mia"';
  core(dataDir, "store.setItem", ["bj.onboarding.completed", "1"]);
  core(dataDir, "store.setItem", ["ivra.grief.remembrance.store.v2", damaged]);
  try {
    const app = await AppSession.start({ dataDir });
    try {
      await app.waitFor("return !!document.querySelector('[data-chat-home]')");
      const path = await result(app, "frame.buildUrlPath", ["GriefRemembranceMemory", { source: "memory_profile" }]);
      await app.script("window.location.assign(arguments[0])", [path]);
      await app.waitFor(screenIs("GriefRemembranceMemory"));
      await app.waitFor("return !!document.querySelector('[data-grief-unreadable]')");
      // Neither the empty text nor a start row that would save over the damaged value.
      assert.equal(await app.script("return !!document.querySelector('[data-grief-empty], [data-grief-start]')"), false);
      await artifact(app, "grief-list-unreadable.png");
      assert.equal(await result(app, "store.getItem", ["ivra.grief.remembrance.store.v2"]), damaged);
    } finally {
      await app.stop();
    }
  } finally {
    removeDataDir(dataDir);
  }
});
