// HTML to text over documents of growing size, hostile ones (what once took seconds per
// megabyte: unmatched "<", "<script" without end, deep nesting) and a realistic newsletter.
// Each family runs at 0.1, 0.4, 1.6 and 4 MB; the fitted complexity shows the time per byte.
#include "support/html.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace {

std::string repeat(std::string_view piece, size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes)
        out += piece;
    out.resize(bytes);
    return out;
}

// One block of a marketing mail as such mail is written: nested layout tables, inline styles, a
// hidden preheader, entities, links and a list.
const std::string NEWSLETTER_BLOCK =
    "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
    "style=\"border-collapse:collapse;background:#ffffff\"><tr><td style=\"padding:24px 32px;"
    "font-family:Helvetica,Arial,sans-serif;font-size:16px;line-height:24px;color:#333333\">"
    "<div style=\"display:none;max-height:0;overflow:hidden\">This week&rsquo;s picks &zwnj;"
    "&nbsp;&zwnj;&nbsp;</div><h2 style=\"margin:0 0 12px;font-size:22px\">Spring &amp; summer "
    "collection</h2><p style=\"margin:0 0 16px\">Hello Jordan, our new range is here &mdash; "
    "<a href=\"https://shop.example.com/c/new?utm_source=mail&amp;utm_medium=email\" "
    "style=\"color:#0066cc\">see what&#39;s new</a> before it sells out.</p><ul style=\"margin:0;"
    "padding-left:20px\"><li>Linen shirts from &euro;39</li><li>Trail shoes, 20&nbsp;% off</li>"
    "</ul><table width=\"100%\"><tr><td width=\"50%\"><img src=\"https://cdn.example.com/a.jpg\" "
    "alt=\"Shirts\" width=\"260\"></td><td width=\"50%\">Free returns within 30&nbsp;days.</td>"
    "</tr></table></td></tr></table>\n";

void run(benchmark::State& state, const std::function<std::string(size_t)>& make) {
    const std::string html = make(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(support::html_to_text(html));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
    state.SetComplexityN(static_cast<int64_t>(html.size()));
}

void register_family(const char* name, std::function<std::string(size_t)> make) {
    benchmark::RegisterBenchmark(name, [make](benchmark::State& state) { run(state, make); })
        ->Arg(100'000)
        ->Arg(400'000)
        ->Arg(1'600'000)
        ->Arg(4'000'000)
        ->Unit(benchmark::kMillisecond)
        ->Complexity(benchmark::oN);
}

const bool registered = [] {
    register_family("newsletter", [](size_t n) { return repeat(NEWSLETTER_BLOCK, n); });
    register_family("script_without_end", [](size_t n) { return repeat("<script", n); });
    register_family("open_script_element",
                    [](size_t n) { return "<script>" + repeat("var a = b < c; </scrip ", n); });
    register_family("unmatched_lt", [](size_t n) { return repeat("a < b ", n); });
    register_family("deep_nesting", [](size_t n) { return repeat("<div>", n); });
    register_family("deep_lists", [](size_t n) { return repeat("<ul><li>x", n); });
    // The most work per tag the limits allow: end tags that match nothing, each looked up among
    // as many open inline elements as the depth limit lets stay open.
    register_family("unmatched_end_tags", [](size_t n) {
        return repeat("<b>", 3 * (support::HTML_TEXT_MAX_DEPTH - 8)) + repeat("x</i>", n);
    });
    register_family("distinct_attributes", [](size_t n) {
        std::string html;
        while (html.size() < n) {
            html += "<p";
            for (int i = 0; i < 500; ++i)
                html += " a" + std::to_string(i);
            html += ">x</p>";
        }
        return html;
    });
    register_family("references", [](size_t n) { return repeat("&amp;&eacute;&#x1F600;&", n); });
    return true;
}();

} // namespace

BENCHMARK_MAIN();
