// The one-page viewer's script, bundled with dicomweb-client by build.sh.
//
// Searches (the worklist) go to the search root, retrievals (a study's
// metadata and its first frame) to the retrieval root, both with the token
// in the header "token". The token comes from the sign-in field, or from a
// provider that another script of the page registers:
//   window.VantiroViewer.setTokenProvider(async () => token)
// (for a sign-in with an identity provider). It is kept in sessionStorage,
// so that an address typed by hand keeps the user signed in.

import { api } from 'dicomweb-client';

const TOKEN_KEY = 'vantiro-viewer-token';
const WORKLIST_LIMIT = 50;

const tag = {
  patientName: '00100010',
  patientId: '00100020',
  studyDate: '00080020',
  studyDescription: '00081030',
  accessionNumber: '00080050',
  studyInstanceUid: '0020000D',
  seriesInstanceUid: '0020000E',
  sopInstanceUid: '00080018',
  seriesNumber: '00200011',
  instanceNumber: '00200013',
  rows: '00280010',
  columns: '00280011',
  bitsAllocated: '00280100',
};

let tokenProvider = async () => sessionStorage.getItem(TOKEN_KEY) || '';

function trimSlashes(text) {
  return text.replace(/^\/+|\/+$/g, '');
}

function roots() {
  const params = new URLSearchParams(location.search);
  return {
    search: trimSlashes(params.get('search') || document.body.dataset.searchRoot),
    retrieval: trimSlashes(params.get('retrieve') || document.body.dataset.retrievalRoot),
  };
}

async function makeClient() {
  const token = await tokenProvider();
  const { search, retrieval } = roots();
  return new api.DICOMwebClient({
    url: location.origin,
    qidoURLPrefix: search,
    wadoURLPrefix: retrieval,
    headers: token ? { token } : {},
    verbose: false,   // the page shows what failed
  });
}

/** The first value of a DICOM JSON attribute, as text ("" when absent). */
function value(item, key) {
  const attribute = item[key];
  if (!attribute || !Array.isArray(attribute.Value) || attribute.Value.length === 0) {
    return '';
  }
  const first = attribute.Value[0];
  if (first !== null && typeof first === 'object') {
    return (first.Alphabetic || '').replace(/\^/g, ' ');
  }
  return String(first);
}

function setStatus(state, text) {
  const status = document.getElementById('status');
  status.dataset.state = state;
  status.textContent = text;
}

function describeFailure(what, error) {
  if (error && (error.status === 401 || error.status === 403)) {
    return { state: 'refused', text: `Refused: the server does not let you see ${what} (HTTP ${error.status})` };
  }
  const status = error && error.status ? ` (HTTP ${error.status})` : '';
  return { state: 'error', text: `Cannot load ${what}${status}` };
}

function show(view) {
  document.getElementById('worklist-view').hidden = (view !== 'worklist');
  document.getElementById('study-view').hidden = (view !== 'study');
}

async function showWorklist() {
  show('worklist');
  const body = document.getElementById('worklist');
  body.replaceChildren();
  setStatus('loading', 'Loading the worklist...');

  let studies;
  try {
    const client = await makeClient();
    studies = await client.searchForStudies({ queryParams: { limit: String(WORKLIST_LIMIT), offset: '0' } });
  } catch (error) {
    const failure = describeFailure('the worklist', error);
    setStatus(failure.state, failure.text);
    return;
  }

  for (const study of studies || []) {
    const uid = value(study, tag.studyInstanceUid);
    const row = document.createElement('tr');
    row.dataset.studyUid = uid;
    for (const key of [tag.patientName, tag.patientId, tag.studyDate, tag.studyDescription, tag.accessionNumber]) {
      const cell = document.createElement('td');
      cell.textContent = value(study, key);
      row.appendChild(cell);
    }
    row.addEventListener('click', () => { location.hash = `#/studies/${encodeURIComponent(uid)}`; });
    body.appendChild(row);
  }

  setStatus('ready', `${body.children.length} studies`);
}

/** The instance that a viewer shows first: lowest series number, then lowest instance number. */
function firstInstance(metadata) {
  const number = (item, key) => {
    const n = parseInt(value(item, key), 10);
    return Number.isNaN(n) ? Number.MAX_SAFE_INTEGER : n;
  };
  return [...metadata].sort((a, b) =>
    (number(a, tag.seriesNumber) - number(b, tag.seriesNumber)) ||
    (number(a, tag.instanceNumber) - number(b, tag.instanceNumber)))[0];
}

/** Draws an uncompressed frame in grey levels, stretched from its lowest to its highest value. */
function drawFrame(canvas, frame, instance) {
  const bits = parseInt(value(instance, tag.bitsAllocated), 10) || 8;
  const samples = (bits === 16 ? new Uint16Array(frame.buffer, frame.byteOffset, Math.floor(frame.byteLength / 2))
                               : new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength));
  let columns = parseInt(value(instance, tag.columns), 10);
  let rows = parseInt(value(instance, tag.rows), 10);
  if (!(columns > 0 && rows > 0 && columns * rows <= samples.length)) {
    columns = Math.floor(Math.sqrt(samples.length));   // no geometry given: a square image
    rows = columns;
  }

  let low = Infinity;
  let high = -Infinity;
  for (let i = 0; i < columns * rows; i++) {
    low = Math.min(low, samples[i]);
    high = Math.max(high, samples[i]);
  }
  const range = Math.max(1, high - low);

  canvas.width = columns;
  canvas.height = rows;
  const context = canvas.getContext('2d');
  const image = context.createImageData(columns, rows);
  for (let i = 0; i < columns * rows; i++) {
    const grey = Math.round(((samples[i] - low) * 255) / range);
    image.data[4 * i] = grey;
    image.data[4 * i + 1] = grey;
    image.data[4 * i + 2] = grey;
    image.data[4 * i + 3] = 255;
  }
  context.putImageData(image, 0, 0);
}

async function showStudy(studyInstanceUID) {
  show('study');
  const canvas = document.getElementById('image');
  canvas.dataset.drawn = 'false';
  canvas.hidden = true;
  canvas.width = 1;
  canvas.height = 1;
  document.getElementById('study-title').textContent = `Study ${studyInstanceUID}`;
  setStatus('loading', 'Loading the study...');

  try {
    const client = await makeClient();
    const metadata = await client.retrieveStudyMetadata({ studyInstanceUID });
    const instance = firstInstance(metadata || []);
    if (!instance) {
      setStatus('error', 'The study holds no instance');
      return;
    }

    const description = value(instance, tag.studyDescription);
    document.getElementById('study-title').textContent =
      `${value(instance, tag.patientName)}: ${description || studyInstanceUID}`;

    const frames = await client.retrieveInstanceFrames({
      studyInstanceUID,
      seriesInstanceUID: value(instance, tag.seriesInstanceUid),
      sopInstanceUID: value(instance, tag.sopInstanceUid),
      frameNumbers: [1],
    });
    drawFrame(canvas, new Uint8Array(frames[0]), instance);
    canvas.dataset.drawn = 'true';
    canvas.hidden = false;
    setStatus('ready', 'First image of the study');
  } catch (error) {
    const failure = describeFailure('this study', error);
    setStatus(failure.state, failure.text);
  }
}

async function route() {
  if (!(await tokenProvider())) {
    show('none');
    setStatus('signed-out', 'Sign in with your token');
    return;
  }

  const match = /^#\/studies\/([^/]+)$/.exec(location.hash);
  if (match) {
    showStudy(decodeURIComponent(match[1]));
  } else {
    showWorklist();
  }
}

document.getElementById('sign-in').addEventListener('submit', (event) => {
  event.preventDefault();
  sessionStorage.setItem(TOKEN_KEY, document.getElementById('token').value);
  document.getElementById('token').value = '';
  setStatus('loading', 'Signing in...');
  route();
});

window.VantiroViewer = {
  /** provider: an async function that answers the token of the user signed in. */
  setTokenProvider(provider) {
    tokenProvider = provider;
    route();
  },
};

window.addEventListener('hashchange', route);
route();
