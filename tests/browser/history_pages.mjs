// The account pages as a person uses them, in headless Chromium: signing in (after a
// wrong password), the saves, one save's versions, downloading an old version, making
// it the current one again, and turning a device off. Each page is kept as a
// screenshot. Run by run.sh, which starts the service and passes its address.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const playwright = await import(pathToFileURL(process.argv[2]).href);
const { chromium } = playwright.default ?? playwright;
const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const url = env('QV_URL');
const shots = env('QV_SHOTS');
const basic = (key) => 'Basic ' + Buffer.from(`quorvane:${key}`).toString('base64');

// What the devices sent: three versions of one save, and another save.
async function put(key, path, body) {
  const r = await fetch(`${url}/saves/${path}`, { method: 'PUT', body, headers: { Authorization: basic(key) } });
  assert.ok(r.status === 201 || r.status === 204, `PUT ${path}: ${r.status}`);
}
async function current(path) {
  const r = await fetch(`${url}/saves/${path}`, { headers: { Authorization: basic(env('QV_KEY')) } });
  assert.equal(r.status, 200);
  return r.text();
}
await put(env('QV_KEY'), 'gba/Pok%C3%A9mon%20Emerald.srm', 'version one');
await put(env('QV_OTHER_KEY'), 'gba/Pok%C3%A9mon%20Emerald.srm', 'version two');
await put(env('QV_KEY'), 'gba/Pok%C3%A9mon%20Emerald.srm', 'version three');
await put(env('QV_KEY'), 'snes/Chrono%20Trigger.srm', 'chrono');

const context = await chromium.launchPersistentContext(env('QV_PROFILE'), {
  executablePath: env('QV_CHROMIUM'),
  headless: true,
  acceptDownloads: true,
  viewport: { width: 1000, height: 700 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? await context.newPage();
const shot = async (name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
let failed = false;

try {
  // Not signed in: the saves send the browser to the sign-in form.
  await page.goto(`${url}/history`);
  assert.equal(new URL(page.url()).pathname, '/signin');
  await page.fill('input[name=account]', 'alice');
  await page.fill('input[name=password]', 'not the password');
  await page.click('button[type=submit]');
  await page.getByText('The account or the password is wrong.').waitFor();
  await shot('1-signin-refused');

  await page.fill('input[name=password]', env('QV_PASSWORD'));
  await page.click('button[type=submit]');
  await page.waitForURL(`${url}/history`);
  assert.deepEqual(await page.locator('h2').allTextContents(), ['gba', 'snes']);
  await shot('2-saves');

  await page.click('text=Pokémon Emerald.srm');
  await page.waitForURL(/\/history\/save\?/);
  const rows = page.locator('table').first().locator('tbody tr');
  assert.equal(await rows.count(), 3);
  // Newest first, each with the device that sent it.
  const from = await rows.locator('td:nth-child(3)').allTextContents();
  assert.deepEqual(from, ['Pocket <one> & "two"', 'Living room', 'Pocket <one> & "two"']);
  await shot('3-versions');

  // The oldest version, downloaded as the save's file.
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    rows.nth(2).getByText('Download').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'Pokémon Emerald.srm');
  assert.equal(await readFile(await download.path(), 'utf8'), 'version one');

  // Made the current version again: a fourth version, and what devices now download.
  await rows.nth(2).getByRole('button', { name: 'Make this the current version' }).click();
  await page.getByText('That version is now the current one.').waitFor();
  assert.equal(await rows.count(), 4);
  assert.equal(await rows.nth(0).locator('td:nth-child(3)').textContent(), 'restored on this page');
  assert.equal(await current('gba/Pok%C3%A9mon%20Emerald.srm'), 'version one');
  await shot('4-restored');

  await page.click('nav >> text=Devices');
  await page.waitForURL(`${url}/devices`);
  const living = page.locator('tr', { hasText: 'Living room' });
  await living.getByRole('button', { name: 'Turn off' }).click();
  await page.getByText('The device is turned off.').waitFor();
  assert.equal(await living.locator('td:nth-child(4)').textContent(), 'turned off');
  const refused = await fetch(`${url}/saves/`, { method: 'PROPFIND', headers: { Authorization: basic(env('QV_OTHER_KEY')), Depth: '1' } });
  assert.equal(refused.status, 401);
  await shot('5-devices');
} catch (e) {
  failed = true;
  console.error(e);
  await shot('failure').catch(() => {});
} finally {
  await context.close();
}
console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(failed ? 1 : 0);
