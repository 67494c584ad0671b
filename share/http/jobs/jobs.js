// The job page: log in, upload files and folders into a spool session one
// request per file, start a burn or an ISO image, follow the jobs.
"use strict";

(function () {
  const api = "/jobs/api/";
  let csrf = "";
  let pollTimer = null;
  const texts = {};
  const queue = [];
  let uploading = false;
  let totalBytes = 0;
  let doneBytes = 0;

  const $ = (id) => document.getElementById(id);

  function text(key) {
    return texts[key] || key;
  }

  // One request; resolves with the status and the parsed answer (or its text).
  function request(method, path, body, options) {
    options = options || {};
    return new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.open(method, api + path);
      if (method === "POST") xhr.setRequestHeader("X-CSRF-Token", csrf);
      if (options.progress && xhr.upload)
        xhr.upload.onprogress = (event) => options.progress(event.loaded);
      xhr.onload = () => {
        let data = null;
        try {
          data = JSON.parse(xhr.responseText);
        } catch (e) {
          data = null;
        }
        resolve({ status: xhr.status, data: data, text: xhr.responseText });
      };
      xhr.onerror = () => resolve({ status: 0, data: null, text: "" });
      if (body instanceof Blob) {
        xhr.send(body);
      } else if (body !== undefined) {
        xhr.setRequestHeader("Content-Type", "application/json");
        xhr.send(JSON.stringify(body));
      } else {
        xhr.send();
      }
    });
  }

  function errorOf(answer) {
    if (answer.data && answer.data.error) return answer.data.error;
    return answer.status ? "HTTP " + answer.status : "no answer";
  }

  function show(loggedIn) {
    $("loginView").hidden = loggedIn;
    $("workView").hidden = !loggedIn;
    if (pollTimer) clearInterval(pollTimer);
    pollTimer = loggedIn ? setInterval(poll, 1000) : null;
  }

  function enter(me) {
    csrf = me.csrf;
    $("whoami").textContent = me.user;
    const writer = $("writer");
    while (writer.options.length > 1) writer.remove(1);
    for (const entry of me.writers || []) {
      const option = document.createElement("option");
      option.value = entry.name;
      option.textContent = entry.number + ": " + entry.name;
      writer.appendChild(option);
    }
    $("copies").max = me.maxCopies || 1;
    $("verifyItem").hidden = !me.verify;
    show(true);
    poll();
  }

  async function checkLogin() {
    const answer = await request("GET", "me");
    if (answer.status === 200 && answer.data && answer.data.ok) enter(answer.data);
    else show(false);
  }

  async function login(event) {
    event.preventDefault();
    const error = $("loginError");
    error.textContent = "";
    $("loginButton").disabled = true;
    const answer = await request("POST", "login", {
      user: $("loginUser").value,
      password: $("loginPassword").value,
    });
    $("loginButton").disabled = false;
    $("loginPassword").value = "";
    if (answer.status === 200 && answer.data && answer.data.ok) {
      await checkLogin();
      return;
    }
    if (!answer.data && answer.status === 403) {
      // The password may not travel in plain text: the page says where to go.
      const page = new DOMParser().parseFromString(answer.text, "text/html");
      const link = page.querySelector("a");
      const paragraph = page.querySelector("p");
      error.textContent = paragraph ? paragraph.textContent + " " : "";
      if (link) {
        const anchor = document.createElement("a");
        anchor.href = link.getAttribute("href");
        anchor.textContent = text("https");
        error.appendChild(anchor);
      }
      return;
    }
    error.textContent = errorOf(answer);
  }

  async function logout() {
    await request("POST", "logout");
    csrf = "";
    show(false);
  }

  // ---- Uploads

  function encodePath(path) {
    // Dots too, so that no ".." ever stands in the request line.
    return encodeURIComponent(path).replace(/\./g, "%2E");
  }

  function addFiles(entries) {
    for (const entry of entries) {
      const item = document.createElement("li");
      const name = document.createElement("span");
      name.textContent = entry.path;
      const bar = document.createElement("progress");
      bar.max = Math.max(entry.file.size, 1);
      bar.value = 0;
      item.append(name, bar);
      $("uploadList").appendChild(item);
      queue.push({ file: entry.file, path: entry.path, bar: bar, item: item });
      totalBytes += entry.file.size;
    }
    updateTotal();
    if (!uploading) uploadNext();
  }

  function updateTotal() {
    const total = $("totalProgress");
    total.max = Math.max(totalBytes, 1);
    total.value = doneBytes;
  }

  async function uploadNext() {
    const next = queue.shift();
    if (!next) {
      uploading = false;
      return;
    }
    uploading = true;
    const seconds = Math.floor((next.file.lastModified || Date.now()) / 1000);
    const path = "upload?path=" + encodePath(next.path) + "&mtime=" + seconds;
    const answer = await request("POST", path, next.file, {
      progress: (loaded) => {
        next.bar.value = loaded;
        $("totalProgress").value = doneBytes + loaded;
      },
    });
    doneBytes += next.file.size;
    updateTotal();
    if (answer.status === 200 && answer.data && answer.data.ok) {
      next.bar.value = next.bar.max;
      next.item.classList.add("jobs-stored");
      showSpool(answer.data);
    } else {
      next.item.classList.add("jobs-failed");
      $("uploadError").textContent = next.path + ": " + errorOf(answer);
    }
    uploadNext();
  }

  function showSpool(session) {
    if (session && session.files !== undefined)
      $("spoolInfo").textContent =
        session.files + " " + text("files") + ", " + session.sizeKB + " KB " + text("uploaded");
  }

  // A dropped folder is read entry by entry, with the paths inside it.
  function readEntry(entry, prefix, out) {
    return new Promise((resolve) => {
      if (entry.isFile) {
        entry.file(
          (file) => {
            out.push({ file: file, path: prefix + file.name });
            resolve();
          },
          () => resolve()
        );
        return;
      }
      if (!entry.isDirectory) {
        resolve();
        return;
      }
      const reader = entry.createReader();
      const all = [];
      const more = () =>
        reader.readEntries(
          async (batch) => {
            if (batch.length === 0) {
              for (const child of all) await readEntry(child, prefix + entry.name + "/", out);
              resolve();
              return;
            }
            all.push(...batch);
            more();
          },
          () => resolve()
        );
      more();
    });
  }

  async function drop(event) {
    event.preventDefault();
    $("dropZone").classList.remove("jobs-over");
    const items = event.dataTransfer.items;
    const found = [];
    if (items && items.length && items[0].webkitGetAsEntry) {
      const entries = [];
      for (const item of items) {
        const entry = item.webkitGetAsEntry();
        if (entry) entries.push(entry);
      }
      for (const entry of entries) await readEntry(entry, "", found);
    } else {
      for (const file of event.dataTransfer.files) found.push({ file: file, path: file.name });
    }
    addFiles(found);
  }

  function picked(input) {
    const found = [];
    for (const file of input.files)
      found.push({ file: file, path: file.webkitRelativePath || file.name });
    input.value = "";
    addFiles(found);
  }

  async function newSession() {
    const answer = await request("POST", "new");
    if (answer.status !== 200) {
      $("uploadError").textContent = errorOf(answer);
      return;
    }
    $("uploadList").textContent = "";
    $("uploadError").textContent = "";
    totalBytes = doneBytes = 0;
    updateTotal();
    showSpool(answer.data);
  }

  // ---- Jobs

  async function start(image) {
    const error = $("startError");
    error.textContent = "";
    const answer = await request("POST", "start", {
      volumeID: $("volumeID").value,
      copies: parseInt($("copies").value, 10) || 1,
      writer: $("writer").value,
      medium: $("medium").value,
      rockRidge: $("rockRidge").checked,
      joliet: $("joliet").checked,
      verify: $("verify").checked,
      multisession: $("multisession").checked,
      offline: $("offline").checked,
      image: image,
    });
    if (answer.status === 200 && answer.data && answer.data.ok) {
      $("uploadList").textContent = "";
      totalBytes = doneBytes = 0;
      updateTotal();
      $("spoolInfo").textContent = "";
      poll();
    } else {
      error.textContent = errorOf(answer);
    }
  }

  async function cancel(id) {
    await request("POST", "cancel", { id: id });
    poll();
  }

  function jobItem(job) {
    const item = document.createElement("li");
    item.className = "jobs-job jobs-" + job.stage.replace(/[^a-z]+/g, "-");
    item.dataset.id = job.id;
    const title = document.createElement("div");
    title.className = "jobs-title";
    title.textContent = "#" + job.id + " " + text(job.kind) + ": " + text(job.stage);
    item.appendChild(title);
    const detail = [];
    if (job.stage === "queued" && job.rank > 0) detail.push(text("rank") + " " + job.rank);
    if (job.writer > 0) detail.push(text("writerNo") + " " + job.writer);
    if (!job.finished && job.percent > 0) detail.push(job.percent + " %");
    if (!job.finished && job.speed > 0) detail.push(job.speed + "x");
    if (detail.length) {
      const line = document.createElement("div");
      line.textContent = detail.join(" \u00b7 ");
      item.appendChild(line);
    }
    if (!job.finished) {
      const bar = document.createElement("progress");
      bar.max = 100;
      bar.value = job.percent;
      item.appendChild(bar);
    }
    const message = job.finished ? job.result : job.messages[job.messages.length - 1];
    if (message) {
      const line = document.createElement("div");
      line.className = job.finished && !job.ok ? "jobs-error" : "jobs-message";
      line.textContent = message;
      item.appendChild(line);
    }
    const actions = document.createElement("div");
    if (!job.finished && !job.cancelRequested) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "jobs-cancel";
      button.textContent = text("cancel");
      button.onclick = () => cancel(job.id);
      actions.appendChild(button);
    }
    if (job.image) {
      const link = document.createElement("a");
      link.href = api + "image?id=" + job.id;
      link.className = "jobs-download";
      link.setAttribute("download", "job" + job.id + ".iso");
      link.textContent = text("download");
      actions.appendChild(link);
    }
    if (actions.childNodes.length) item.appendChild(actions);
    return item;
  }

  async function poll() {
    const answer = await request("GET", "jobs");
    if (answer.status === 401) {
      show(false);
      return;
    }
    if (answer.status !== 200 || !answer.data) return;
    const list = $("jobList");
    list.textContent = "";
    const jobs = answer.data.jobs.slice().reverse();
    for (const job of jobs) list.appendChild(jobItem(job));
    $("noJobs").hidden = jobs.length > 0;
    if (!uploading) showSpool(answer.data.session);
  }

  function setUp() {
    for (const span of document.querySelectorAll("#texts [data-text]"))
      texts[span.dataset.text] = span.textContent.trim();
    $("loginForm").addEventListener("submit", login);
    $("logoutButton").addEventListener("click", logout);
    $("filePicker").addEventListener("change", (e) => picked(e.target));
    $("folderPicker").addEventListener("change", (e) => picked(e.target));
    const zone = $("dropZone");
    zone.addEventListener("dragover", (e) => {
      e.preventDefault();
      zone.classList.add("jobs-over");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("jobs-over"));
    zone.addEventListener("drop", drop);
    $("newSessionButton").addEventListener("click", newSession);
    $("burnButton").addEventListener("click", () => start(false));
    $("imageButton").addEventListener("click", () => start(true));
    checkLogin();
  }

  document.addEventListener("DOMContentLoaded", setUp);
})();
