// "Test Connection" on a remote side; with Shift and Control held, the diagnostics transcript
// is saved as a text file instead.
/* global $ */
import { download, postJson } from './api.mjs';
import { serverRequest } from './model.mjs';
import { connectionTestText, diagnosticsFileName } from './text.mjs';
import { currentSide, clearMarks, markField } from './editor.mjs';
import { confirmHostKey } from './host-key.mjs';

const LABEL = 'Test Connection';
const RESULT_MS = 5000;

async function test(button, sideName, diagnostics) {
  const side = currentSide(sideName);
  if (!side) return;
  clearMarks();
  if (String(side.host).trim() === '') return markField(sideName + '.host', 'Enter the server address.');
  clearTimeout(button.data('timer'));
  button.prop('disabled', true).addClass('is-loading');
  let text;
  try {
    if (diagnostics) {
      const answer = await postJson('/api/diag-conn', serverRequest(side));
      download(diagnosticsFileName(side.proto, String(side.host).trim()), answer.diagnostics || '');
      text = answer.msg || 'Diagnostics Saved';
    } else {
      let answer = await postJson('/api/test-conn', serverRequest(side));
      if (answer.cause === 'host-key' && answer.hostKey && (await confirmHostKey(answer.hostKey))) {
        answer = await postJson('/api/test-conn', serverRequest(side));
      }
      text = connectionTestText(answer);
    }
  } catch (e) {
    text = 'Connection Failed';
  }
  button.prop('disabled', false).removeClass('is-loading').text(text);
  button.data('timer', setTimeout(() => button.text(LABEL), RESULT_MS));
}

export function initConnectionTest() {
  $('#project-form').on('click', '.test-conn', (e) => {
    const button = $(e.currentTarget);
    test(button, button.closest('.side').attr('data-side'), e.shiftKey && e.ctrlKey);
  });
}
