"use strict";
// Messages come from the program as data and become elements through textContent only, so no
// text of theirs is ever read as markup or script.

function tsSpan(className, text) {
  var span = document.createElement("span");
  span.className = className;
  span.textContent = text;
  return span;
}

function tsAppend(messages) {
  var list = document.getElementById("messagelist");
  for (var i = 0; i < messages.length; i++) {
    var m = messages[i];
    var div = document.createElement("div");
    var header = document.createElement("span");
    header.className = "header";
    header.appendChild(tsSpan("role " + m.roleClass, m.roleText));
    header.appendChild(tsSpan("name", m.name));
    header.appendChild(tsSpan("timestamp", m.time));
    div.appendChild(header);
    div.appendChild(tsSpan("comment", m.comment));
    list.appendChild(div);
  }
  window.scrollTo(0, document.body.scrollHeight);
}

function tsClear() {
  var list = document.getElementById("messagelist");
  while (list.firstChild) list.removeChild(list.firstChild);
}
