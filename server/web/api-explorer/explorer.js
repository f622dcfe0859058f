// Starts the API explorer: asks for a bearer token, then shows the document named by the
// "api-reference" element's data-url with the viewer in its place. The token goes with the
// document request and with every call made from the page to this server, and is kept nowhere.
(function () {
  "use strict";
  var reference = document.getElementById("api-reference");
  var form = document.getElementById("token-form");
  var input = document.getElementById("token");
  var documentUrl = reference.getAttribute("data-url");

  function sameOrigin(url) {
    try {
      return new URL(url, window.location.href).origin === window.location.origin;
    } catch (e) {
      return false;
    }
  }

  function start(token) {
    var host = document.createElement("div");
    host.id = "api-explorer";
    reference.replaceWith(host);
    window.explorer = SwaggerUIBundle({
      url: documentUrl,
      domNode: host,
      validatorUrl: null,
      deepLinking: false,
      tryItOutEnabled: false,
      displayOperationId: true,
      requestInterceptor: function (request) {
        if (sameOrigin(request.url)) request.headers.Authorization = "Bearer " + token;
        return request;
      },
    });
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    var token = input.value.trim();
    if (!token) return;
    input.value = "";
    form.hidden = true;
    start(token);
  });
})();
