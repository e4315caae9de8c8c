// JSON requests to the program, as promises of the answer. A status other than 200, or a body
// that is not JSON, rejects with an Error whose `status` is set.
/* global $ */

function request(method, url, body) {
  return new Promise((resolve, reject) => {
    $.ajax({
      url,
      method,
      data: body === undefined ? undefined : JSON.stringify(body),
      contentType: body === undefined ? undefined : 'application/json',
      dataType: 'json',
      cache: false,
    }).then(
      (data) => resolve(data),
      (xhr) => {
        const err = new Error('request to ' + url + ' failed: ' + xhr.status);
        err.status = xhr.status;
        reject(err);
      },
    );
  });
}

export const getJson = (url) => request('GET', url);
export const postJson = (url, body) => request('POST', url, body);

// A form post of one file, for "/import".
export function postFile(url, field, file) {
  const data = new FormData();
  data.append(field, file);
  return new Promise((resolve, reject) => {
    $.ajax({ url, method: 'POST', data, processData: false, contentType: false, dataType: 'json' }).then(
      (answer) => resolve(answer),
      (xhr) => {
        const err = new Error('upload to ' + url + ' failed: ' + xhr.status);
        err.status = xhr.status;
        reject(err);
      },
    );
  });
}

// Saves text as a download named `name`.
export function download(name, text, type = 'text/plain;charset=utf-8') {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
