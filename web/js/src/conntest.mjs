// "Test Connection" on a remote side: the outcome stays beside the button, coloured, with its
// cause and what to check, until the side's settings change. With Shift and Control held, the
// diagnostics transcript is saved as a text file instead.
/* global $ */
import { download, postJson } from './api.mjs';
import { DEFAULT_PORTS } from './constants.mjs';
import { serverRequest } from './model.mjs';
import { connectionStatus, diagnosticsFileName } from './text.mjs';
import { currentSide, clearMarks, markField } from './editor.mjs';
import { confirmHostKey } from './host-key.mjs';

function statusOf(sideName) {
  return $('#' + sideName + '-conn-status');
}

export function clearConnectionStatus(sideName) {
  const names = sideName ? [sideName] : ['origin', 'target'];
  for (const s of names) statusOf(s).text('').removeClass('is-ok is-fail');
}

function showStatus(sideName, ok, text) {
  statusOf(sideName).text(text).toggleClass('is-ok', ok).toggleClass('is-fail', !ok);
}

async function test(button, sideName, diagnostics) {
  const side = currentSide(sideName);
  if (!side) return;
  clearMarks();
  clearConnectionStatus(sideName);
  if (String(side.host).trim() === '') return markField(sideName + '.host', 'Enter the server address.');
  button.prop('disabled', true).addClass('is-loading');
  let status;
  try {
    if (diagnostics) {
      const answer = await postJson('/api/diag-conn', serverRequest(side));
      download(diagnosticsFileName(side.proto, String(side.host).trim()), answer.diagnostics || '');
      const ok = answer.msg === 'Success';
      status = { ok, text: 'Diagnostics saved: ' + (answer.msg || 'no result') };
    } else {
      let answer = await postJson('/api/test-conn', serverRequest(side));
      if (answer.cause === 'host-key' && answer.hostKey && (await confirmHostKey(answer.hostKey))) {
        answer = await postJson('/api/test-conn', serverRequest(side));
      }
      status = connectionStatus(answer, side.port, DEFAULT_PORTS[side.proto]);
    }
  } catch (e) {
    status = { ok: false, text: 'The connection could not be tested: the program did not answer' };
  }
  button.prop('disabled', false).removeClass('is-loading');
  showStatus(sideName, status.ok, status.text);
}

export function initConnectionTest() {
  $('#project-form').on('click', '.test-conn', (e) => {
    const button = $(e.currentTarget);
    test(button, button.closest('.side').attr('data-side'), e.shiftKey && e.ctrlKey);
  });
  // An outcome holds for the settings it was found with only.
  $('#project-form').on('input change', '.side input, .side select', (e) => {
    clearConnectionStatus($(e.target).closest('.side').attr('data-side'));
  });
}
