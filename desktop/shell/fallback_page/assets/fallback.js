// The stand-in page of builds without the web interface: it calls one
// command, shows the answer, and shows every event the program sends.
const bridge = window.halvorstine;
const $ = (id) => document.getElementById(id);

function show(id, text) {
  $(id).textContent = text;
}

bridge.invoke("get_app_version", {}).then(
  (version) => show("version", String(version)),
  (err) => show("version", "error: " + err.message));

for (const name of ["message", "status", "error", "connection", "file-drop", "file-drop-hover", "file-drop-cancelled"]) {
  bridge.listen(name, (payload) => show("event", name + " " + JSON.stringify(payload)));
}

$("probe").addEventListener("click", () => {
  bridge.invoke("no_such_command", {}).then(
    (value) => show("probe-result", "answered " + JSON.stringify(value)),
    (err) => show("probe-result", err.message));
});
