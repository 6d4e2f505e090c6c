// A viewer's calls without a browser: dicomweb-client from Node (over an
// XMLHttpRequest for Node), with the search and retrieval roots of the viewer.
// Usage: node ViewerClient.cjs BASE_URL SEARCH_ROOT RETRIEVAL_ROOT STORE_JSON
'use strict';

global.XMLHttpRequest = require('xhr2');
const { api } = require('dicomweb-client');
const { readStudies, visibleStudies, Checks } = require('./ViewerExpectations.cjs');

const [base, searchRoot, retrievalRoot, storeFile] = process.argv.slice(2);
const studies = readStudies(storeFile);
const checks = new Checks();

function client(token) {
  return new api.DICOMwebClient({
    url: base,
    qidoURLPrefix: searchRoot.replace(/^\/+|\/+$/g, ''),
    wadoURLPrefix: retrievalRoot.replace(/^\/+|\/+$/g, ''),
    headers: { token },
    verbose: false,
  });
}

const uidOf = (item) => item['0020000D'].Value[0];

async function worklist(token) {
  const found = await client(token).searchForStudies({ queryParams: { limit: '50', offset: '0' } });
  return found.map(uidOf).sort();
}

async function firstFrame(token, studyInstanceUID) {
  const dicomweb = client(token);
  const metadata = await dicomweb.retrieveStudyMetadata({ studyInstanceUID });
  const instance = metadata[0];
  const frames = await dicomweb.retrieveInstanceFrames({
    studyInstanceUID,
    seriesInstanceUID: instance['0020000E'].Value[0],
    sopInstanceUID: instance['00080018'].Value[0],
    frameNumbers: [1],
  });
  return new Uint8Array(frames[0]);
}

async function status(promise) {
  try {
    await promise;
    return 200;
  } catch (error) {
    return error.status;
  }
}

async function main() {
  const cardio = visibleStudies(studies, ['cardio']);
  const neuro = visibleStudies(studies, ['neuro']).filter((uid) => !cardio.includes(uid));

  checks.same('the cardiology user\'s worklist holds exactly her studies', await worklist('demo-cardio-token'), cardio);
  const frame = await firstFrame('demo-cardio-token', cardio[0]);
  checks.check('she retrieves the first frame of her first study', frame.length > 0 && frame.some((b) => b !== 0),
               `${frame.length} bytes`);
  checks.same('the neurology study is refused to her',
              await status(client('demo-cardio-token').retrieveStudyMetadata({ studyInstanceUID: neuro[0] })), 403);
  checks.same('so is its first frame, asked by address',
              await status(client('demo-cardio-token').retrieveInstanceFrames({
                studyInstanceUID: neuro[0], seriesInstanceUID: '1', sopInstanceUID: '1', frameNumbers: [1] })), 403);
  checks.same('the administrator\'s worklist holds every study', await worklist('demo-admin-token'),
              visibleStudies(studies, ['*']));
  checks.same('a token the web service does not know has no worklist', await status(worklist('nobody')), 403);
}

main().then(() => process.exit(checks.summary()), (error) => {
  console.log(`FAILED: ${error.stack || error}`);
  checks.failed++;
  process.exit(checks.summary());
});
