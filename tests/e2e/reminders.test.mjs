// A reminder that fell due while Ivra was not running arrives once as a desktop notification
// through a notification service on a private session bus, and clicking it opens its thread.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { AppSession, IVRA_BIN, currentScreen, makeDataDir, removeDataDir, sleep, stopDisplay } from "./harness.mjs";
import { STANDIN, readEvents, startBus, waitForEvent } from "./reminders_desktop_support.mjs";

test("a missed reminder arrives once as a desktop notification and its click opens the thread", async (t) => {
  const dataDir = makeDataDir();
  const home = join(dataDir, "home");
  mkdirSync(join(home, "config"), { recursive: true });
  mkdirSync(join(home, "share"), { recursive: true });
  const busFolder = join(dataDir, "bus");
  mkdirSync(busFolder);
  const log = join(dataDir, "notifications.jsonl");
  const { daemon, address } = await startBus(busFolder);
  const standin = spawn(STANDIN, [log], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: "inherit" });
  let app = null;
  t.after(async () => {
    if (app) await app.stop();
    standin.kill("SIGTERM");
    daemon.kill("SIGTERM");
    stopDisplay();
    removeDataDir(dataDir);
  });
  await waitForEvent(log, (event) => event.event === "ready");

  // Three hours ago, before the program was closed, a follow-up was planned for an hour later.
  const past = Date.now() - 3 * 3600 * 1000;
  const cli = (method, params) =>
    JSON.parse(
      execFileSync(IVRA_BIN, ["call", method, JSON.stringify(params)], {
        env: { ...process.env, IVRA_DATA_DIR: dataDir, IVRA_NOW: String(past), TZ: "UTC" },
      }).toString(),
    );
  cli("checkins.saveIvraNotificationSettings", [{ checkinEnabled: false, quietStartHour: 0, quietEndHour: 0 }]);
  const id = cli("checkins.scheduleIvraInactivityFollowupReminder", [
    { threadId: "thread-exams", topicTitle: "Exams", delayHours: 1 },
  ]);
  assert.equal(typeof id, "string");
  const planned = cli("checkins.listScheduledIvraNotifications", []);
  assert.equal(planned.length, 1);
  assert.equal(planned[0].title, "Back to Exams");

  app = await AppSession.start({
    dataDir,
    env: {
      DBUS_SESSION_BUS_ADDRESS: address,
      GNOTIFICATION_BACKEND: "freedesktop",
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_DATA_HOME: join(home, "share"),
    },
  });
  const shown = await waitForEvent(log, (event) => event.event === "notify");
  assert.equal(shown.summary, planned[0].title);
  assert.equal(shown.body, planned[0].body);
  assert.ok(shown.actions.includes("default"), `the notification opens something when clicked: ${shown.actions}`);
  // A window on a chosen data folder runs under its own application id (the product id with a
  // suffix per folder); the notification names that id and its desktop entry is in place.
  assert.match(shown.desktopEntry, /^app\.ivra\.desktop(\.[0-9a-f]+)?$/);
  assert.ok(existsSync(join(home, "share", "applications", `${shown.desktopEntry}.desktop`)));

  // It was handed over, so it is no longer planned, and it is shown only once.
  assert.deepEqual((await app.call("checkins.listScheduledIvraNotifications", [])).result, []);

  await app.waitFor(`return document.querySelector('[data-screen]') !== null;`);
  standin.kill("SIGUSR1");
  await waitForEvent(log, (event) => event.event === "clicked");
  await app.waitFor(`${currentScreen.replace(/^return /, "return (")}) === 'ThoughtChat';`);
  assert.equal((await app.call("store.getItem", ["ivra.chat.thread"])).result, "thread-exams");
  await sleep(1500);
  assert.equal(readEvents(log).filter((event) => event.event === "notify").length, 1, "no second notification");
});

// A window on a fresh data folder with its own configuration folders, ended with the test, and a
// call into its core that must succeed.
async function startWithOwnConfig(t) {
  const dataDir = makeDataDir();
  const app = await AppSession.start({
    dataDir,
    env: { XDG_CONFIG_HOME: join(dataDir, "config"), XDG_DATA_HOME: join(dataDir, "share") },
  });
  t.after(async () => {
    await app.stop();
    stopDisplay();
    removeDataDir(dataDir);
  });
  await app.waitFor(`return document.querySelector('[data-screen]') !== null;`);
  const plan = async (method, params) => {
    const answer = await app.call(method, params);
    assert.equal(answer.error, undefined, JSON.stringify(answer.error));
    return answer.result;
  };
  return { app, plan };
}

test("the Notifications screen lists what is planned and switching a kind off cancels it", async (t) => {
  const { app, plan } = await startWithOwnConfig(t);
  await plan("checkins.scheduleIvraInactivityFollowupReminder", [{ threadId: "t1", topicTitle: "Exams", delayHours: 3 }]);
  await plan("checkins.scheduleIvraSmartCheckinReminder", []);
  const path = await plan("frame.buildUrlPath", ["Notifications", {}]);
  await app.script(`location.href = 'ivra://app' + arguments[0];`, [path]);
  await app.waitFor(`return document.querySelectorAll('[data-testid=scheduled-list] li').length === 2;`);
  const titles = await app.script(
    `return [...document.querySelectorAll('[data-testid=scheduled-list] li strong')].map((el) => el.textContent);`,
  );
  assert.ok(titles.includes("Back to Exams"), JSON.stringify(titles));

  await app.script(`document.querySelector('[data-testid=followup-enabled]').click();`);
  await app.waitFor(`return document.querySelectorAll('[data-testid=scheduled-list] li').length === 1;`);
  const left = await plan("checkins.listScheduledIvraNotifications", []);
  assert.deepEqual(left.map((item) => item.kind), ["ivra-checkin"]);
  const settings = await plan("checkins.loadIvraNotificationSettings", []);
  assert.equal(settings.followupEnabled, false);
});

test("opening a chat counts as a visit: its follow-up is cancelled and the check-in planned past it", async (t) => {
  const { app, plan } = await startWithOwnConfig(t);
  await plan("checkins.saveIvraNotificationSettings", [{ checkinEnabled: true }]);
  await plan("checkins.scheduleIvraInactivityFollowupReminder", [{ threadId: "t-visit", topicTitle: "Exams", delayHours: 3 }]);
  await plan("checkins.cancelIvraCheckinReminder", []);
  assert.deepEqual((await plan("checkins.listScheduledIvraNotifications", [])).map((item) => item.kind), ["ivra-followup"]);

  const before = Date.now();
  const path = await plan("frame.buildUrlPath", ["ThoughtChat", { uuid: "t-visit" }]);
  await app.script(`location.href = 'ivra://app' + arguments[0];`, [path]);
  await app.waitFor(`${currentScreen.replace(/^return /, "return (")}) === 'ThoughtChat';`);
  const deadline = Date.now() + 15000;
  let kinds = [];
  while (Date.now() < deadline) {
    kinds = (await plan("checkins.listScheduledIvraNotifications", [])).map((item) => item.kind);
    if (kinds.length === 1 && kinds[0] === "ivra-checkin") break;
    await sleep(200);
  }
  assert.deepEqual(kinds, ["ivra-checkin"]);
  const [checkin] = await plan("checkins.listScheduledIvraNotifications", []);
  // The check-in waits the quiet stretch (20 hours by default) after this visit.
  assert.ok(checkin.scheduledFor >= before + 20 * 3600 * 1000, new Date(checkin.scheduledFor).toISOString());
  const activity = JSON.parse(await plan("store.getItem", ["ivra.notifications.activity.v1"]));
  assert.ok(activity.some((entry) => entry.kind === "open" && entry.ts >= before), JSON.stringify(activity));
});
