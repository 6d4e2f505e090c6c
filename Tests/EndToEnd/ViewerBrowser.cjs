// The viewer page in Debian's Chromium, headless, driven with playwright-core:
// each user signs in with her token in the page's field, as a person would.
// A screenshot of each view goes to SHOTS_DIR.
// Usage: node ViewerBrowser.cjs BASE_URL CHROMIUM SHOTS_DIR SEARCH_ROOT STORE_JSON
'use strict';

const path = require('path');
const { chromium } = require('playwright-core');
const { readStudies, visibleStudies, Checks } = require('./ViewerExpectations.cjs');

const [base, executablePath, shots, searchRoot, storeFile] = process.argv.slice(2);
const studies = readStudies(storeFile);
const checks = new Checks();
const page_url = `${base}/viewer/?search=${encodeURIComponent(searchRoot)}`;

/** Waits until the page has finished what it was doing; answers its state. */
async function settled(page) {
  await page.waitForSelector('#status:is([data-state="ready"], [data-state="refused"], [data-state="error"])');
  return page.getAttribute('#status', 'data-state');
}

async function signIn(browser, token) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  page.on('pageerror', (error) => checks.check(`no script error on the page`, false, error.message));
  await page.goto(page_url);
  await page.waitForSelector('#status[data-state="signed-out"]');
  await page.fill('#token', token);
  await page.click('#sign-in button');   // the page is loading the worklist when the click returns
  await settled(page);
  return page;
}

async function worklist(page) {
  return (await page.$$eval('#worklist tr', (rows) => rows.map((row) => row.dataset.studyUid))).sort();
}

/** Pixels of the canvas that are not black. */
async function litPixels(page) {
  return page.$eval('#image', (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) {
      lit += (data[i] || data[i + 1] || data[i + 2]) ? 1 : 0;
    }
    return lit;
  });
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

async function main() {
  const browser = await chromium.launch({ executablePath, headless: true });
  try {
    const cardio = visibleStudies(studies, ['cardio']);
    const neuro = visibleStudies(studies, ['neuro']).filter((uid) => !cardio.includes(uid));

    const carla = await signIn(browser, 'demo-cardio-token');
    checks.same('the cardiology user\'s worklist shows exactly her studies', await worklist(carla), cardio);
    await shot(carla, 'worklist-cardiology');
    await carla.click(`#worklist tr[data-study-uid="${cardio[0]}"]`);
    await carla.waitForSelector('#image[data-drawn="true"], #status[data-state="refused"], #status[data-state="error"]');
    checks.same('she opens one of her studies', await settled(carla), 'ready');
    const lit = await litPixels(carla);
    checks.check('its first image is drawn on the canvas', lit > 0, `${lit} pixels that are not black`);
    await shot(carla, 'study-cardiology');

    await carla.goto('about:blank');   // the same tab: she stays signed in
    await carla.goto(`${page_url}#/studies/${neuro[0]}`);
    checks.same('the neurology study\'s address, typed by hand, shows the refusal', await settled(carla), 'refused');
    checks.same('and draws nothing', await litPixels(carla), 0);
    await shot(carla, 'refused-neurology');

    const admin = await signIn(browser, 'demo-admin-token');
    checks.same('the administrator\'s worklist shows every study', await worklist(admin), visibleStudies(studies, ['*']));
    await shot(admin, 'worklist-administrator');
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(checks.summary()), (error) => {
  console.log(`FAILED: ${error.stack || error}`);
  checks.failed++;
  process.exit(checks.summary());
});
