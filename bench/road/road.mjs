// Figures of the road between two desktop instances of this build, driven through their pages
// in Chromium as the two-instance test drives them (the same launcher, pages and X11 tool), in a
// network namespace of its own with only loopback, the instances as an ordinary user:
//   - invitation to B's first frame, against the target of 2 s on loopback;
//   - the frame rate B shows ÷ A's capture rate, at 1280×720 and 1920×1080 (target ≥ 0.95);
//   - glass to glass: a colour change on A's screen to the same colour in B's picture ÷ (one frame
//     interval + A's encode time + B's decode time) (target ≤ 1);
//   - the terminal's echo through B's page ÷ ssh's echo to an sshd on loopback (target ≤ 2).
// Run by `make bench` through bench/road/road_bench, which names the build and the X11 tool.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "../../web/tests/browser/chromium.mjs";
import { Instance, Launcher, inLoopbackNamespace, later, openTerminal, source, until, x11 } from "../../tests/e2e/system.mjs";

if (process.getuid() !== 0) {
  console.log("road_bench: needs root (a network namespace and an ordinary user for the instances)");
  process.exit(1);
}
await inLoopbackNamespace(fileURLToPath(import.meta.url), "cadrem-road-bench");

const build = process.env.CADREM_ROAD_BUILD;
const tool = process.env.CADREM_ROAD_X11_TOOL;
const repeats = 5; // invitations timed
const flips = 20; // colour changes timed
const keys = 40; // keystrokes timed, each way

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const verdict = (ok) => (ok ? "met" : "missed");

// The ordinary user, made the way the terminal tests make theirs; sshd hands it its terminal
// with the tty group, as a login does.
const usersScript = join(source, "src", "terminal", "sshterminal", "testing", "test_users.sh");
const usersFile = `/tmp/cadrem-road-bench-users-${process.pid}`;
const sh = (...args) => {
  const r = spawnSync(args[0], args.slice(1), { encoding: "utf8" });
  assert.equal(r.status, 0, `${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
};
sh("bash", usersScript, "setup", usersFile, "1", build, source);
const user = /^user (\S+)/m.exec(readFileSync(usersFile, "utf8"))[1];
sh("usermod", "-aG", "tty", user);
const uid = Number(sh("id", "-u", user));
const gid = Number(sh("id", "-g", user));
const asUser = ["setpriv", "--reuid", String(uid), "--regid", String(gid), "--init-groups", "--"];

const work = mkdtempSync("/tmp/cadrem-road-bench-");
chownSync(work, uid, gid);
const launcher = new Launcher({ build, run: join(work, "run"), args: ["--browser", "--screen", "1920x1080", "--user", user, "--own-home"] });
const browser = await launchChromium();
const options = { viewport: { width: 1280, height: 860 }, reducedMotion: "reduce" };
const A = new Instance("a", await browser.newContext(options), work);
const B = new Instance("b", await browser.newContext(options), work);
await B.context.grantPermissions(["clipboard-read", "clipboard-write"]);
let colour = null;
let sshd = null;
const rows = [];
// `limit` is the target for the ratio, `above` whether the ratio should reach it from above.
const row = (name, value, unit, ratio, target, limit, above = false) =>
  rows.push({ name, value, unit, ratio, target, ok: above ? ratio >= limit : ratio <= limit });

// One screen share from A to B by link at a resolution; resolves when B shows the first frame,
// with the time from the invitation to it.
async function share(resolution) {
  const card = await A.inviteScreen({ resolution });
  const invited = Date.now();
  const link = await A.invitationLink(card);
  await B.joinByLink(await B.show("Screen sharing", "screen"), link);
  await B.firstFrame();
  return Date.now() - invited;
}
async function stop() {
  await B.stopSharing();
  await B.feature("screen").getByTestId("create-side").waitFor({ timeout: 30000 });
  await A.feature("screen").getByTestId("create-side").waitFor({ timeout: 30000 });
}
const providerScreen = async () => (await A.rpc("AutomaticConnectionState", A.connections.at(-1))).screen;

try {
  const { addresses } = await launcher.ready();
  await A.open(addresses.a);
  await B.open(addresses.b);
  for (const i of [A, B]) await i.passGate();
  const screen = x11(tool, launcher.display);
  colour = screen.window("2e86c1", 0, 0, 1920, 1080);
  await colour.shown;

  // 1. invitation to the first frame
  const firsts = [];
  for (let k = 0; k < repeats; k++) {
    firsts.push(await share("720p"));
    await stop();
  }
  row("invitation to B's first frame (median)", median(firsts), "ms", median(firsts) / 2000, "≤ 1 × 2 s", 1);

  // 2. frame rates while the whole screen changes every 16 ms, and 3. glass to glass at 720p
  for (const [resolution, size] of [
    ["720p", "1280x720"],
    ["1080p", "1920x1080"],
  ]) {
    await share(resolution);
    let flip = false;
    const animation = setInterval(() => colour.paint((flip = !flip) ? "c0392b" : "27ae60"), 16);
    await later(3000); // automatic pacing settles
    const presented = () => B.page.evaluate(() => Number(document.querySelector("canvas.video-canvas")?.dataset.presented ?? 0));
    const [p0, t0] = [await presented(), Date.now()];
    const captureRates = [];
    while (Date.now() - t0 < 5000) {
      captureRates.push((await providerScreen()).stats.actualFPS);
      await later(500);
    }
    const shown = ((await presented()) - p0) / ((Date.now() - t0) / 1000);
    const captured = mean(captureRates);
    clearInterval(animation);
    const s = await providerScreen();
    // the capture scale may have lowered the size to keep the frame rate: the size is the one sent
    const sent = `${s.width}x${s.height}`;
    row(`B's frame rate ÷ A's capture rate, ${size}${sent === size ? "" : ` (sent ${sent})`}`, shown, "fps", shown / captured, `≥ 0.95 (A ${captured.toFixed(1)} fps)`, 0.95, true);

    if (resolution === "720p") {
      const latencies = [];
      const encode = [];
      const decode = [];
      const colours = ["8e44ad", "f39c12"];
      for (let k = 0; k < flips; k++) {
        const want = colours[k % 2];
        // B watches each presented frame for the colour, then A's screen takes it
        await B.page.evaluate(([w]) => {
          const target = [0, 2, 4].map((i) => parseInt(w.slice(i, i + 2), 16));
          const canvas = document.querySelector("canvas.video-canvas[data-first-frame='true']");
          const video = canvas.parentElement.querySelector("video");
          const usesVideo = video && !video.hidden && video.videoWidth > 0;
          const probe = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
          window.seen = new Promise((resolve) => {
            const look = () => {
              const from = usesVideo ? video : canvas;
              const wv = from.videoWidth || from.width;
              const hv = from.videoHeight || from.height;
              probe.drawImage(from, Math.floor(wv / 4), Math.floor(hv / 4), 1, 1, 0, 0, 1, 1);
              const got = probe.getImageData(0, 0, 1, 1).data;
              if (target.every((v, i) => Math.abs(v - got[i]) <= 30)) resolve(performance.timeOrigin + performance.now());
              else if (usesVideo) video.requestVideoFrameCallback(look);
              else requestAnimationFrame(look);
            };
            look();
          });
        }, [want]);
        const painted = await colour.paint(want);
        const seen = await B.page.evaluate(() => Promise.race([window.seen, new Promise((r) => setTimeout(() => r(null), 5000))]));
        if (seen !== null) latencies.push(seen - painted);
        encode.push((await providerScreen()).stats.encodeMS);
        decode.push(await B.page.evaluate(() => Number(document.querySelector("canvas.video-canvas")?.dataset.decodeMS ?? 0)));
        await later(250);
      }
      assert.ok(latencies.length >= flips / 2, `B saw ${latencies.length} of ${flips} colour changes`);
      const budget = 1000 / s.options.fps + mean(encode) + mean(decode);
      row(`glass to glass, ${sent} (median)`, median(latencies), "ms", median(latencies) / budget, `≤ 1 × ${budget.toFixed(1)} ms`, 1);
    }
    await stop();
  }

  // 4. the terminal's echo through B's page against ssh's
  const { panel } = await openTerminal(A, B);
  await until("the prompt", async () => /\$ $/.test((await panel.locator(".xterm-rows").innerText()).trimEnd() + " "), 30000);
  await panel.locator(".xterm").click();
  // the time from a key's press to its echo in the rows, both taken in the page
  await B.page.evaluate(() => {
    const rows = document.querySelector("[data-testid='terminal-panel'] .xterm-rows");
    const e = (window.echo = { pressed: 0, count: 0, times: [] });
    document.addEventListener("keydown", () => (e.pressed = performance.now()), true);
    new MutationObserver(() => {
      const n = (rows.textContent.match(/q/g) ?? []).length;
      if (n > e.count) {
        e.count = n;
        e.times.push(performance.now() - e.pressed);
      }
    }).observe(rows, { subtree: true, childList: true, characterData: true });
  });
  for (let k = 0; k < keys; k++) {
    await B.page.keyboard.press("q");
    await B.page.waitForFunction((n) => window.echo.times.length >= n, k + 1, { timeout: 10000, polling: 5 });
    await later(17 + ((k * 7) % 23)); // off the page's read rhythm
  }
  const page = median(await B.page.evaluate(() => window.echo.times));

  // ssh to an sshd of the same user on loopback
  const dir = join(work, "ssh");
  mkdirSync(dir, { mode: 0o700 });
  chownSync(dir, uid, gid);
  sh(...asUser, "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", join(dir, "host"));
  sh(...asUser, "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", join(dir, "id"));
  sh(...asUser, "cp", join(dir, "id.pub"), join(dir, "authorized_keys"));
  const port = 20000 + (process.pid % 20000);
  writeFileSync(
    join(dir, "sshd_config"),
    `Port ${port}\nListenAddress 127.0.0.1\nHostKey ${dir}/host\nAuthorizedKeysFile ${dir}/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n` +
      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPrintMotd no\nPrintLastLog no\nLogLevel ERROR\n",
  );
  sshd = spawn(asUser[0], [...asUser.slice(1), "/usr/sbin/sshd", "-D", "-e", "-f", join(dir, "sshd_config")], { stdio: "inherit" });
  await later(500);
  const ssh = spawn(
    asUser[0],
    [...asUser.slice(1), "ssh", "-tt", "-F", "/dev/null", "-i", join(dir, "id"), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=/dev/null",
      "-o", "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR", "-p", String(port), "127.0.0.1"],
    { stdio: ["pipe", "pipe", "inherit"], env: { PATH: "/usr/bin:/bin", HOME: dir } },
  );
  let output = "";
  let waiter = null;
  ssh.stdout.on("data", (d) => {
    output += d.toString("latin1");
    waiter?.();
  });
  const next = (test) => new Promise((resolve) => (waiter = () => test() && resolve(process.hrtime.bigint())));
  ssh.stdin.write("PS1='$ '\n");
  await Promise.race([next(() => output.endsWith("$ ")), later(20000).then(() => assert.fail("no ssh prompt"))]);
  const sshTimes = [];
  for (let k = 0; k < keys; k++) {
    const count = (output.match(/q/g) ?? []).length;
    const sent = process.hrtime.bigint();
    const echoed = next(() => (output.match(/q/g) ?? []).length > count);
    ssh.stdin.write("q");
    sshTimes.push(Number((await echoed) - sent) / 1e6);
    await later(17 + ((k * 7) % 23));
  }
  ssh.stdin.end("\nexit\n");
  const base = median(sshTimes);
  row("terminal echo through the page (median)", page, "ms", page / base, `≤ 2 × ssh ${base.toFixed(2)} ms`, 2);
} finally {
  colour?.close();
  sshd?.kill("SIGTERM");
  await browser.close().catch(() => undefined);
  await launcher.stop();
  rmSync(work, { recursive: true, force: true });
  spawnSync("bash", [usersScript, "cleanup", usersFile]);
}

console.log(`${"".padEnd(44)} ${"value".padStart(10)}  ${"ratio".padStart(7)}  target`);
for (const r of rows) {
  console.log(`${r.name.padEnd(44)} ${`${r.value.toFixed(1)} ${r.unit}`.padStart(10)}  ${r.ratio.toFixed(2).padStart(7)}  ${r.target}: ${verdict(r.ok)}`);
}
