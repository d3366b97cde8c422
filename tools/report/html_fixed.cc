/*
 * Keeps the page's CSS and JavaScript as raw string constants and hands out pointers to them. Both
 * texts depend on the markup the page writes: the style sheet on class names such as bar and
 * unsteady, the script on the element with id tip, the body's data-unit attribute and tables of
 * the class sortable. The script looks these up as soon as it is parsed, so it has to come after
 * them in the page. Page::Render both hashes and embeds each text, so an edit here changes the
 * content security policy with it.
 */
#include "tools/report/html_fixed.h"

namespace vemra {
namespace tools {
namespace html {
namespace {

// Colours from the Okabe-Ito palette, which stays apart for the common
// colour vision deficiencies; the heat map runs blue to vermillion.
constexpr const char *kStyle = R"(
@page{size:A4;margin:14mm 12mm}
:root{--blue:#0072B2;--verm:#D55E00;--sky:#56B4E9;--orange:#E69F00;--grey:#999}
body{font:14px/1.45 system-ui,"DejaVu Sans",sans-serif;color:#111;margin:0 auto;padding:16px 24px;max-width:1180px}
h1{font-size:22px;margin:0 0 8px}h2{font-size:17px;margin:28px 0 6px;border-bottom:1px solid #ccc}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 16px;margin:8px 0}
dl.facts dt{font-weight:600}dl.facts dd{margin:0;overflow-wrap:anywhere}
.mode{display:inline-block;padding:1px 8px;border:1px solid #111;border-radius:3px;font-weight:600}
figure{margin:8px 0 16px}figcaption{font-weight:600;margin-bottom:4px}
.scroll{overflow-x:auto}
.note{color:#444;font-size:13px;margin:4px 0}
svg text{font:11px system-ui,"DejaVu Sans",sans-serif;fill:#111}
svg .lbl{font-size:12px}
.axis{stroke:#111;stroke-width:1;fill:none}.grid{stroke:#ddd;stroke-width:1}
.bar{fill:var(--blue);fill-opacity:.55;stroke:var(--blue)}
.bar.unsteady{fill:var(--verm);fill-opacity:.7;stroke:var(--verm)}
.bar.start{fill:var(--grey);fill-opacity:.45;stroke:#666}
.brk{stroke:#fff;stroke-width:3;fill:none}
.wh{stroke:#111;stroke-width:1.2;fill:none}
.dot{fill:#111}.dot.dropped{fill:#fff;stroke:#111;stroke-width:1.2}
.dots{fill:none;stroke:#111;stroke-width:3.6;stroke-linecap:round}
.hollow{fill:#fff;stroke:#111;stroke-width:1}
.curve{fill:none;stroke:var(--blue);stroke-width:1.5}
.pt{fill:var(--blue)}.pt.unsteady{fill:var(--verm)}
.h0{fill:#0072B2}.h1{fill:#56B4E9}.h2{fill:#BFE1F5}.h3{fill:#F0F0F0}.h4{fill:#F7D59B}.h5{fill:#E69F00}.h6{fill:#D55E00}.hna{fill:#ccc}
.strag{fill:none;stroke:#111;stroke-width:2.5}
.legend{display:flex;flex-wrap:wrap;gap:4px 18px;margin:4px 0;font-size:13px;align-items:center}
.legend svg{vertical-align:middle}
table{border-collapse:collapse;font-size:12.5px;margin:6px 0}caption{text-align:left}
th,td{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}
td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
th{background:#f2f2f2}
th button{font:inherit;font-weight:600;background:none;border:0;padding:0;cursor:pointer;color:inherit}
th[aria-sort=ascending] button::after{content:" \25B2"}th[aria-sort=descending] button::after{content:" \25BC"}
tr.unsteady td{background:#fbe3d3}
.arr{font:12px ui-monospace,"DejaVu Sans Mono",monospace;overflow-wrap:anywhere;word-break:break-all}
.tag{font-weight:600;color:var(--verm)}.nw{white-space:nowrap}
#tip{position:fixed;pointer-events:none;background:#111;color:#fff;padding:3px 7px;border-radius:3px;font-size:12px;max-width:480px;overflow-wrap:anywhere;z-index:9}
@media print{body{max-width:none;padding:0;font-size:10pt}.scroll{overflow:visible}
figure svg.chart{max-width:100%;height:auto}#tip{display:none}figure,.legend{break-inside:avoid}
table{font-size:7pt;width:100%}th,td{padding:1px 3px;overflow-wrap:anywhere}.nw{white-space:normal}.arr{font-size:7pt}
code{overflow-wrap:anywhere}caption{overflow-wrap:anywhere}
thead{display:table-header-group}tr{break-inside:avoid}h2{break-after:avoid}}
)";

// Tooltips for the charts' marks, sorting of the tables by a column, and
// folded parts opened for print; everything on the page is there without it.
constexpr const char *kScript = R"(
(function(){
var d=document;d.documentElement.setAttribute('data-script','ready');
var tip=d.getElementById('tip'),unit=d.body.getAttribute('data-unit')||'';
function text(e){if(!e.getAttribute)return null;
if(e.hasAttribute('data-index'))return '#'+e.getAttribute('data-index')+' '+e.getAttribute('data-op-name')+': '+e.getAttribute('data-time')+' '+unit;
var t=e.querySelector(':scope>title');return t?t.textContent:null;}
d.addEventListener('mouseover',function(ev){var e=ev.target,s=null;
while(e&&e!==d.body&&!(e.tagName&&e.tagName.toLowerCase()==='svg')&&!(s=text(e)))e=e.parentNode;
if(s){tip.textContent=s;tip.hidden=false;}else{tip.hidden=true;}});
d.addEventListener('mousemove',function(ev){tip.style.left=(ev.clientX+14)+'px';tip.style.top=(ev.clientY+14)+'px';});
d.addEventListener('mouseout',function(ev){if(!ev.relatedTarget)tip.hidden=true;});
Array.prototype.forEach.call(d.querySelectorAll('table.sortable'),function(table){
var heads=table.tHead.rows[0].cells;
Array.prototype.forEach.call(heads,function(th,column){
var b=d.createElement('button');b.type='button';b.textContent=th.textContent;th.textContent='';th.appendChild(b);
b.addEventListener('click',function(){
var up=th.getAttribute('aria-sort')!=='ascending',num=th.classList.contains('n'),body=table.tBodies[0];
var rows=Array.prototype.slice.call(body.rows);
function key(r){var c=r.cells[column],v=c.hasAttribute('data-sort')?c.getAttribute('data-sort'):c.textContent;
if(!num)return v;var x=parseFloat(v);return isNaN(x)?-Infinity:x;}
rows.sort(function(a,b){var x=key(a),y=key(b),o=num?x-y:(x<y?-1:x>y?1:0);return up?o:-o;});
var f=d.createDocumentFragment();rows.forEach(function(r){f.appendChild(r);});body.appendChild(f);
Array.prototype.forEach.call(heads,function(h){h.removeAttribute('aria-sort');});
th.setAttribute('aria-sort',up?'ascending':'descending');});});});
addEventListener('beforeprint',function(){Array.prototype.forEach.call(d.querySelectorAll('details'),function(e){e.open=true;});});
})();
)";
}  // namespace

// The pointer is to static storage and the caller must not free it. The newline after the opening
// parenthesis belongs to the text. The raw literal ends at the first closing parenthesis followed
// by a double quote, so the CSS can't contain that pair, nor a closing style tag, which would end
// the element early. Order counts inside it: the print rules come last, so that they win over
// screen rules of equal specificity, as the table's 7pt does over its 12.5px.
const char *PageStyle() { return kStyle; }

// The tooltip search climbs from the element under the pointer and stops at the svg, before
// reading the chart's own title, so a mark needs data-index or a title as its direct child. Texts
// are set through textContent, so names can't turn into markup. A first click on a heading sorts
// ascending, the next descending. In columns of class n the key is data-sort or the cell's text
// read as a number, and a cell without one, such as a dash, counts as minus infinity and comes
// first when ascending.
const char *PageScript() { return kScript; }

}  // namespace html
}  // namespace tools
}  // namespace vemra
