(function () {
"use strict";
var started = performance.now();
var D = JSON.parse(document.getElementById("kavrel-data").textContent);
var UNIT = D.u || 1e-7;
var AREA = ["#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2",
            "#17becf", "#bcbd22", "#3b5bdb", "#f59f00", "#0b7285", "#862e9c"];
var REGION = ["#343a40", "#a61e4d", "#087f5b", "#1864ab", "#7c5a00", "#5f3dc4"];
var GREY = "#8d8d8d", BG = "#f4f3ef", MISSING = "#e03131";
var FILL = 0.35, DOT = 3, HIT = 6, MARGIN = 20;
var tags = D.tags, pm = D.pm, ap = D.ap, sets = D.sets;

function rgb(hex) { var v = parseInt(hex.slice(1), 16); return [v >> 16 & 255, v >> 8 & 255, v & 255]; }
function css(c) { return "rgb(" + c[0] + "," + c[1] + "," + c[2] + ")"; }
function mix(a, b, t) { return [0, 1, 2].map(function (k) { return Math.round(a[k] + (b[k] - a[k]) * t); }); }
var bgRgb = rgb(BG);

// Colours of tags: areas and regions by their place among the run's areas and regions.
var ordinal = [], seen = [0, 0, 0];
tags.forEach(function (t, i) { ordinal[i] = seen[t[2]]++; });
function tagRgb(i) {
  if (i < 0) return rgb(REGION[0]);
  var t = tags[i];
  return rgb(t[2] === 1 ? AREA[ordinal[i] % AREA.length] : REGION[ordinal[i] % REGION.length]);
}

// The dots' colours: one class per tag set.
var classes = [rgb(GREY)];
var setClass = sets.map(function (set) {
  var area = -1, region = -1;
  set.forEach(function (i) {
    if (tags[i][2] === 1 && area < 0) area = i;
    if (tags[i][2] === 0 && region < 0) region = i;
  });
  var pick = area >= 0 ? area : region;
  if (pick < 0) return 0;
  classes.push(tagRgb(pick));
  return classes.length - 1;
});
var little = new Uint8Array(new Uint32Array([0x01020304]).buffer)[0] === 4;
function packed(c) {
  return little ? ((255 << 24) | (c[2] << 16) | (c[1] << 8) | c[0]) >>> 0
                : ((c[0] << 24) | (c[1] << 16) | (c[2] << 8) | 255) >>> 0;
}
var fillPx = new Uint32Array(classes.map(packed));
var rimPx = new Uint32Array(classes.map(function (c) { return packed(mix(c, [0, 0, 0], 0.45)); }));

// Coordinates: units of 1e-7 degrees from the origin, x later times cos(lat0).
var n = ap.s.length, X = new Float64Array(n), Y = new Float64Array(n), ids = new Float64Array(n);
var cls = new Uint16Array(n);
var minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
function see(x, y) {
  if (x < minX) minX = x; if (x > maxX) maxX = x;
  if (y < minY) minY = y; if (y > maxY) maxY = y;
}
var id = 0;
for (var i = 0; i < n; i++) {
  X[i] = ap.xy[2 * i]; Y[i] = ap.xy[2 * i + 1]; see(X[i], Y[i]);
  id = i === 0 ? ap.id[0] : id + ap.id[i]; ids[i] = id;
  cls[i] = setClass[ap.s[i]];
}
pm.forEach(function (p) {
  p.rings = [];
  p.g.forEach(function (poly) {
    poly.forEach(function (ring) {
      var a = new Float64Array(ring.length), x = 0, y = 0;
      for (var j = 0; j < ring.length; j += 2) { x += ring[j]; y += ring[j + 1]; a[j] = x; a[j + 1] = y; see(x, y); }
      p.rings.push(a);
    });
  });
});
var lat0 = minY <= maxY ? D.o[1] + (minY + maxY) / 2 * UNIT : 0;
var cosLat0 = D.plane ? 1 : Math.cos(lat0 * Math.PI / 180);
for (i = 0; i < n; i++) X[i] *= cosLat0;
minX *= cosLat0; maxX *= cosLat0;
pm.forEach(function (p) {
  p.box = [Infinity, Infinity, -Infinity, -Infinity];
  p.rings.forEach(function (a) {
    for (var j = 0; j < a.length; j += 2) {
      a[j] *= cosLat0;
      p.box[0] = Math.min(p.box[0], a[j]); p.box[2] = Math.max(p.box[2], a[j]);
      p.box[1] = Math.min(p.box[1], a[j + 1]); p.box[3] = Math.max(p.box[3], a[j + 1]);
    }
  });
  var area = p.a >= 0 ? tagRgb(p.a) : rgb(GREY);
  p.edge = css(area);
  p.tint = css(mix(bgRgb, area, FILL));
});

// Regions: the placemarks of each, stroked together under the fills.
var regions = [], regionOf = {};
pm.forEach(function (p) {
  var key = p.r >= 0 ? "t" + p.r : "n" + p.rn;
  if (!(key in regionOf)) { regionOf[key] = regions.length; regions.push({colour: css(tagRgb(p.r)), list: []}); }
  regions[regionOf[key]].list.push(p);
});

// Drawing order of the dots: grey ones first, so coloured ones stay on top.
var order = new Int32Array(n), k = 0;
for (i = 0; i < n; i++) if (cls[i] === 0) order[k++] = i;
for (i = 0; i < n; i++) if (cls[i] !== 0) order[k++] = i;
var missing = ap.m;

// A grid of buckets over the dots for hover.
var G = Math.max(1, Math.min(512, Math.ceil(Math.sqrt(n / 2))));
var gx0 = minX, gy0 = minY;
var gw = Math.max((maxX - minX) / G, 1e-9), gh = Math.max((maxY - minY) / G, 1e-9);
var cellStart = new Int32Array(G * G + 1), cellItems = new Int32Array(n);
function cellOf(x, y) {
  var cx = Math.min(G - 1, Math.max(0, Math.floor((x - gx0) / gw)));
  var cy = Math.min(G - 1, Math.max(0, Math.floor((y - gy0) / gh)));
  return cy * G + cx;
}
var cellIdx = new Int32Array(n);
for (i = 0; i < n; i++) { cellIdx[i] = cellOf(X[i], Y[i]); cellStart[cellIdx[i] + 1]++; }
for (i = 0; i < G * G; i++) cellStart[i + 1] += cellStart[i];
var fillAt = cellStart.slice(0, G * G);
for (i = 0; i < n; i++) cellItems[fillAt[cellIdx[i]]++] = i;
cellIdx = fillAt = null;

var map = document.getElementById("map"), cv = document.getElementById("canvas");
var ctx = cv.getContext("2d"), tip = document.getElementById("tip");
var view = {s: 1, tx: 0, ty: 0}, moved = false, highlight = null, hot = null;
var layer = null, lctx = null, img = null, buf = null, stampFor = "", inner = [], rim = [];
var loadMs = performance.now() - started;

function size() {
  var dpr = window.devicePixelRatio || 1;
  cv.width = Math.max(1, Math.round(map.clientWidth * dpr));
  cv.height = Math.max(1, Math.round(map.clientHeight * dpr));
}
function fit() {
  var W = map.clientWidth, H = map.clientHeight;
  if (!(minX <= maxX)) { view = {s: 1, tx: W / 2, ty: H / 2}; return; }
  var bw = maxX - minX, bh = maxY - minY;
  if (bw === 0 && bh === 0) { bw = bh = 1000; }
  var s = Math.min(bw > 0 ? (W - 2 * MARGIN) / bw : Infinity, bh > 0 ? (H - 2 * MARGIN) / bh : Infinity);
  if (!(s > 0) || !isFinite(s)) s = 1;
  view = {s: s, tx: W / 2 - (minX + maxX) / 2 * s, ty: H / 2 + (minY + maxY) / 2 * s};
}

// Adds the rings of `p` to the path of `g`, leaving out vertices less than
// 0.7 pixels from the last one kept: a ring of 2,000 vertices seen whole
// spans a few dozen pixels, and the canvas strokes the few kept far faster.
function trace(g, p, s, tx, ty) {
  p.rings.forEach(function (a) {
    var lx = tx + a[0] * s, ly = ty - a[1] * s, m = a.length;
    g.moveTo(lx, ly);
    for (var j = 2; j < m; j += 2) {
      var x = tx + a[j] * s, y = ty - a[j + 1] * s;
      if (j + 2 < m && Math.abs(x - lx) < 0.7 && Math.abs(y - ly) < 0.7) continue;
      g.lineTo(x, y);
      lx = x; ly = y;
    }
    g.closePath();
  });
}
function visible(p, s, tx, ty, w, h, pad) {
  return p.rings.length > 0 && tx + p.box[2] * s >= -pad && tx + p.box[0] * s <= w + pad &&
         ty - p.box[1] * s >= -pad && ty - p.box[3] * s <= h + pad;
}
function stamps(w, R) {
  var key = w + "/" + R;
  if (key === stampFor) return;
  stampFor = key; inner = []; rim = [];
  for (var dy = -R; dy <= R; dy++) for (var dx = -R; dx <= R; dx++) {
    var d = dx * dx + dy * dy;
    if (d > R * R + R * 0.8) continue;
    (d <= (R - 1) * (R - 1) + (R - 1) * 0.8 ? inner : rim).push(dy * w + dx, dx, dy);
  }
}
function stamp(list, colour, cx, cy, w, h, safe) {
  var base = cy * w + cx;
  for (var j = 0; j < list.length; j += 3) {
    if (!safe) { var x = cx + list[j + 1], y = cy + list[j + 2]; if (x < 0 || y < 0 || x >= w || y >= h) continue; }
    buf[base + list[j]] = colour;
  }
}

// The map is drawn in three layers: the polygons and the dots, each kept
// in a canvas of its own until the view changes, and on top of them the
// outline of the placemarks under the pointer and the rings of the points
// missing their tag, so that hover costs two copies and a few strokes.
var base = null, bctx = null, drawnFor = "", dotR = 1;
function draw() {
  var dpr = window.devicePixelRatio || 1, w = cv.width, h = cv.height;
  var s = view.s * dpr, tx = view.tx * dpr, ty = view.ty * dpr, pad = 8 * dpr;
  var key = [w, h, s, tx, ty].join(" ");
  if (key !== drawnFor) {
    paintPolygons(w, h, s, tx, ty, dpr, pad);
    paintDots(w, h, s, tx, ty, dpr);
    drawnFor = key;
  }
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.drawImage(base, 0, 0);
  if (highlight) {
    ctx.beginPath();
    highlight.forEach(function (p) { if (visible(p, s, tx, ty, w, h, pad)) trace(ctx, p, s, tx, ty); });
    ctx.lineJoin = "round";
    ctx.lineWidth = 2.5 * dpr;
    ctx.strokeStyle = "#000";
    ctx.stroke();
  }
  ctx.drawImage(layer, 0, 0);
  // Points missing their placemark's tag: bigger, ringed in red.
  missing.forEach(function (i) {
    var cx = tx + X[i] * s, cy = ty - Y[i] * s;
    if (cx < -20 || cy < -20 || cx > w + 20 || cy > h + 20) return;
    ctx.beginPath();
    ctx.arc(cx, cy, Math.max(dotR, 2 * dpr) + 1.5 * dpr, 0, 2 * Math.PI);
    ctx.fillStyle = css(classes[cls[i]]);
    ctx.fill();
    ctx.beginPath();
    ctx.arc(cx, cy, Math.max(dotR, 3 * dpr) + 4 * dpr, 0, 2 * Math.PI);
    ctx.lineWidth = 2.5 * dpr;
    ctx.strokeStyle = MISSING;
    ctx.stroke();
  });
  publish();
}
function paintPolygons(w, h, s, tx, ty, dpr, pad) {
  if (!base || base.width !== w || base.height !== h) {
    base = document.createElement("canvas");
    base.width = w; base.height = h;
    bctx = base.getContext("2d");
  }
  var g = bctx;
  g.fillStyle = BG;
  g.fillRect(0, 0, w, h);
  g.lineJoin = "round";
  // One path per placemark: the canvas strokes one path of a whole
  // region's rings many times slower.
  regions.forEach(function (r) {
    g.lineWidth = 6 * dpr;
    g.strokeStyle = r.colour;
    r.list.forEach(function (p) {
      if (!visible(p, s, tx, ty, w, h, pad)) return;
      g.beginPath();
      trace(g, p, s, tx, ty);
      g.stroke();
    });
  });
  g.lineWidth = dpr;
  pm.forEach(function (p) {
    if (!visible(p, s, tx, ty, w, h, pad)) return;
    g.beginPath();
    trace(g, p, s, tx, ty);
    g.fillStyle = p.tint;
    g.fill("evenodd");
    g.strokeStyle = p.edge;
    g.stroke();
  });
}
// The dots, stamped into an image of their own.
function paintDots(w, h, s, tx, ty, dpr) {
  if (!layer || layer.width !== w || layer.height !== h) {
    layer = document.createElement("canvas");
    layer.width = w; layer.height = h;
    lctx = layer.getContext("2d");
    img = lctx.createImageData(w, h);
    buf = new Uint32Array(img.data.buffer);
  }
  buf.fill(0);
  // Where dots would cover more than half the map, they shrink (to one and
  // a half pixels at least) and lose their rims.
  var shown = 0;
  for (var k = 0; k < n; k++) {
    var qx = tx + X[k] * s, qy = ty - Y[k] * s;
    if (qx >= 0 && qy >= 0 && qx < w && qy < h) shown++;
  }
  var radius = Math.max(1.5, Math.min(DOT, Math.sqrt(0.5 * w * h / (dpr * dpr) / (Math.PI * Math.max(shown, 1)))));
  var R = Math.max(1, Math.round(radius * dpr)), rims = R >= 3;
  dotR = R;
  stamps(w, R);
  for (k = 0; k < n; k++) {
    var i = order[k];
    var cx = Math.round(tx + X[i] * s), cy = Math.round(ty - Y[i] * s);
    if (cx < -R || cy < -R || cx >= w + R || cy >= h + R) continue;
    var safe = cx >= R && cy >= R && cx < w - R && cy < h - R;
    stamp(rim, rims ? rimPx[cls[i]] : fillPx[cls[i]], cx, cy, w, h, safe);
    stamp(inner, fillPx[cls[i]], cx, cy, w, h, safe);
  }
  lctx.putImageData(img, 0, 0);
}
// Tells tests and benchmarks where the map now stands.
function publish() {
  var r = cv.getBoundingClientRect(), scale = view.s / UNIT;
  document.body.setAttribute("data-view", [scale, view.tx - D.o[0] * cosLat0 * scale, view.ty + D.o[1] * scale, cosLat0].join(" "));
  document.body.setAttribute("data-canvas", [r.left, r.top, r.width, r.height].join(" "));
}

var pending = false;
function redraw() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(function () { pending = false; draw(); });
}

// Hover: the nearest dot within reach, else the topmost placemark.
function nearestDot(x, y, r) {
  if (n === 0) return -1;
  var c0 = cellOf(x - r, y - r), c1 = cellOf(x + r, y + r);
  var x0 = c0 % G, y0 = (c0 - x0) / G, x1 = c1 % G, y1 = (c1 - x1) / G;
  var best = -1, bestD = r * r;
  for (var cy = y0; cy <= y1; cy++) for (var cx = x0; cx <= x1; cx++) {
    var c = cy * G + cx;
    for (var j = cellStart[c]; j < cellStart[c + 1]; j++) {
      var i = cellItems[j], dx = X[i] - x, dy = Y[i] - y, d = dx * dx + dy * dy;
      if (d <= bestD) { bestD = d; best = i; }
    }
  }
  return best;
}
function inside(p, x, y) {
  if (x < p.box[0] || x > p.box[2] || y < p.box[1] || y > p.box[3]) return false;
  var odd = false;
  p.rings.forEach(function (a) {
    var m = a.length;
    for (var j = 0, q = m - 2; j < m; q = j, j += 2) {
      var yj = a[j + 1], yq = a[q + 1];
      if ((yj > y) !== (yq > y) && x < (a[q] - a[j]) * (y - yj) / (yq - yj) + a[j]) odd = !odd;
    }
  });
  return odd;
}
function placemarkAt(x, y) {
  for (var j = pm.length - 1; j >= 0; j--) if (inside(pm[j], x, y)) return pm[j];
  return null;
}
function tagName(i) { return i >= 0 ? tags[i][1] : ""; }
// A tooltip is a list of parts: plain text, and names, each shown in a
// <bdi> of its own so that direction marks in a name (a right-to-left
// override, say) reach no further than the name.
function named(text) { return {name: text}; }
function dotText(i) {
  var parts = ["Access point " + ids[i]];
  var set = sets[ap.s[i]];
  if (set.length === 0) parts.push("\nno tag of this run");
  set.forEach(function (t) { parts.push("\n" + ["region", "area", "placemark"][tags[t][2]] + ": ", named(tags[t][1])); });
  if (missingSet[i]) parts.push("\ninside a placemark but without its tag");
  return parts;
}
var missingSet = new Uint8Array(n);
missing.forEach(function (i) { missingSet[i] = 1; });
function placemarkText(p) {
  return [named(p.n), "\n", named(p.r >= 0 ? tagName(p.r) : p.rn), " \u203a ",
          named(p.a >= 0 ? tagName(p.a) : p.an), "\n" + p.i + " access points inside"];
}
function showTip(parts, mx, my) {
  tip.textContent = "";
  parts.forEach(function (part) {
    tip.appendChild(typeof part === "string" ? document.createTextNode(part) : el("bdi", "", part.name));
  });
  tip.hidden = false;
  var W = map.clientWidth, H = map.clientHeight;
  var left = mx + 14, top = my + 14;
  if (left + tip.offsetWidth > W) left = Math.max(0, mx - 14 - tip.offsetWidth);
  if (top + tip.offsetHeight > H) top = Math.max(0, my - 14 - tip.offsetHeight);
  tip.style.left = left + "px";
  tip.style.top = top + "px";
}
function hover(mx, my) {
  var x = (mx - view.tx) / view.s, y = (view.ty - my) / view.s;
  var d = nearestDot(x, y, HIT / view.s);
  var p = d < 0 ? placemarkAt(x, y) : null;
  if (d >= 0) showTip(dotText(d), mx, my);
  else if (p) showTip(placemarkText(p), mx, my);
  else tip.hidden = true;
  if (p !== hot) { hot = p; highlight = p ? [p] : null; redraw(); }
}

var drag = null;
function local(e) { var r = cv.getBoundingClientRect(); return [e.clientX - r.left, e.clientY - r.top]; }
cv.addEventListener("mousedown", function (e) {
  if (e.button !== 0) return;
  drag = {x: e.clientX, y: e.clientY, tx: view.tx, ty: view.ty};
  cv.classList.add("dragging");
  tip.hidden = true;
  e.preventDefault();
});
window.addEventListener("mousemove", function (e) {
  if (drag) {
    view.tx = drag.tx + e.clientX - drag.x; view.ty = drag.ty + e.clientY - drag.y;
    moved = true; redraw(); return;
  }
  var m = local(e);
  if (m[0] < 0 || m[1] < 0 || m[0] > map.clientWidth || m[1] > map.clientHeight) { tip.hidden = true; return; }
  hover(m[0], m[1]);
});
window.addEventListener("mouseup", function () { drag = null; cv.classList.remove("dragging"); });
cv.addEventListener("mouseleave", function () { if (!drag) tip.hidden = true; if (hot) { hot = highlight = null; redraw(); } });
cv.addEventListener("wheel", function (e) {
  e.preventDefault();
  var m = local(e), f = Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015));
  view.tx = m[0] - (m[0] - view.tx) * f; view.ty = m[1] - (m[1] - view.ty) * f; view.s *= f;
  moved = true; redraw();
}, {passive: false});
cv.addEventListener("dblclick", function () { fit(); moved = false; redraw(); });
window.addEventListener("resize", function () { size(); if (!moved) fit(); redraw(); });

// The legend: regions, their areas, their placemarks, from the placemarks' tags.
function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function signed(v, sign) { return v > 0 ? sign + v : "0"; }
function row(i) {
  var t = tags[i], r = el("div", "row k" + t[2]), sw = el("span", "sw");
  if (t[2] === 0) sw.style.borderColor = css(tagRgb(i));
  else if (t[2] === 1) sw.style.background = css(tagRgb(i));
  else sw.style.background = "#888";
  r.appendChild(sw);
  r.appendChild(el("span", "nm", t[1]));
  r.appendChild(el("span", "n", t[4] >= 0 ? String(t[4]) : "?"));
  r.appendChild(el("span", "rm", signed(t[5], "\u2212")));
  r.appendChild(el("span", "ad", signed(t[6], "+")));
  r.title = "\u2068" + t[1] + "\u2069\nbefore the run: " + (t[3] >= 0 ? t[3] : "?") + ", after: " + (t[4] >= 0 ? t[4] : "?") +
            "\nremoved: " + t[5] + ", added: " + t[6];
  var mine = pm.filter(function (p) { return p.r === i || p.a === i || p.p === i; });
  r.addEventListener("mouseenter", function () { highlight = mine.length ? mine : null; redraw(); });
  r.addEventListener("mouseleave", function () { highlight = null; redraw(); });
  return r;
}
function legend() {
  var box = document.getElementById("legend"), shown = new Uint8Array(tags.length);
  var hd = el("div", "row hd");
  ["", "tag", "after", "removed", "added"].forEach(function (t) { hd.appendChild(el("span", t === "tag" ? "nm" : "n", t)); });
  box.appendChild(hd);
  var linked = {};
  pm.forEach(function (p) { linked[p.r + "/" + p.a] = 1; linked[p.r + "/" + p.a + "/" + p.p] = 1; });
  function add(i) { shown[i] = 1; box.appendChild(row(i)); }
  tags.forEach(function (r, ri) {
    if (r[2] !== 0) return;
    add(ri);
    tags.forEach(function (a, ai) {
      if (a[2] !== 1 || !linked[ri + "/" + ai]) return;
      add(ai);
      tags.forEach(function (p, pi) { if (p[2] === 2 && linked[ri + "/" + ai + "/" + pi]) add(pi); });
    });
  });
  var rest = [];
  tags.forEach(function (t, i) { if (!shown[i]) rest.push(i); });
  if (rest.length) {
    box.appendChild(el("div", "other", "Tags of this run on no placemark shown"));
    rest.forEach(function (i) { box.appendChild(row(i)); });
  }
}
function keys() {
  var box = document.getElementById("keys");
  function key(text, paint) {
    var k = el("div", "key"), c = document.createElement("canvas");
    c.width = 18; c.height = 18; c.style.width = "18px"; c.style.height = "18px";
    var g = c.getContext("2d"); paint(g);
    k.appendChild(c); k.appendChild(el("span", "", text)); box.appendChild(k);
  }
  function dot(g, colour, r) { g.beginPath(); g.arc(9, 9, r, 0, 2 * Math.PI); g.fillStyle = colour; g.fill(); }
  key("access point in its area's colour", function (g) { dot(g, css(mix(rgb(AREA[0]), [0, 0, 0], 0.45)), 3.5); dot(g, AREA[0], 2.5); });
  key("access point without a tag of this run", function (g) { dot(g, css(mix(rgb(GREY), [0, 0, 0], 0.45)), 3.5); dot(g, GREY, 2.5); });
  key("inside a placemark but without its tag", function (g) {
    dot(g, AREA[0], 4.5); g.beginPath(); g.arc(9, 9, 7, 0, 2 * Math.PI); g.lineWidth = 2.5; g.strokeStyle = MISSING; g.stroke();
  });
  var tagged = 0;
  for (var i = 0; i < n; i++) if (cls[i] !== 0) tagged++;
  document.getElementById("sum").textContent = pm.length + " placemarks, " + n + " access points shown, " +
    tagged + " with a tag of this run" + (missing.length ? ", " + missing.length + " missing their placemark's tag" : "");
}

keys();
legend();
size();
fit();
var t1 = performance.now();
draw();
// The canvas draws lazily: reading a pixel makes it finish, so that the
// time measured is the whole drawing's.
ctx.getImageData(0, 0, 1, 1);
var drawMs = performance.now() - t1;
document.body.setAttribute("data-load-ms", loadMs.toFixed(1));
document.body.setAttribute("data-draw-ms", drawMs.toFixed(1));
document.body.setAttribute("data-ready-ms", performance.now().toFixed(1));
document.body.setAttribute("data-ready", "1");
})();
