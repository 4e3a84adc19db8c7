// Stands in for the page until its own build exists: shows that the bridge answers.
window.__vardelEvent = window.__vardelEvent || function () {};
fetch("ipc://localhost/get_config", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })
  .then((r) => r.json())
  .then((config) => {
    document.getElementById("status").textContent = "Connected to " + config.frontend_url;
  })
  .catch(() => {
    document.getElementById("status").textContent = "The page build is missing.";
  });
