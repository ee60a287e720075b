// Field tables of the interpreter structures, per version and build.
#include "xpy_tables.h"

#include <stdio.h>
#include <string.h>

#include "xpy_c_api.h"
#include "xpy_version.h"

namespace xpy {

namespace {

// Marker names rather than real fields. FindFieldOffsetMissingOk recognises them and works out the
// size from ob_type_offset, because the head's length differs between builds; the -1 stored beside
// them is never used as a size.
constexpr const char kHead[] = "<PyObject_HEAD>";
constexpr const char kVarHead[] = "<PyObject_VAR_HEAD>";

// Like every table here, this lists field names and byte sizes in memory order and ends with a
// null name. Offsets are not stored but added up, so a missing, misplaced or wrongly sized entry
// shifts the fields after it. Here ob_refcnt is at 0 and ob_type at 8.
FieldEntry kHeadNormal[] = {{"ob_refcnt", 8}, {"ob_type", 8}, {nullptr, 0}};
// The small fields pack into one word: ob_flags at 8, ob_mutex at 10, ob_gc_bits at 11 and
// ob_ref_local at 12. Then ob_ref_shared is at 16 and ob_type at 24. There is no single ob_refcnt
// field.
FieldEntry kHeadFreeThreading[] = {{"ob_tid", 8},     {"ob_flags", 2},     {"ob_mutex", 1},
                                   {"ob_gc_bits", 1}, {"ob_ref_local", 4}, {"ob_ref_shared", 8},
                                   {"ob_type", 8},    {nullptr, 0}};

// Used for generation 2 and for 3.0 to 3.3. With a normal head the variable head takes 24 bytes,
// so f_back is at 24, f_code at 32, f_trace at 80, f_lineno at 124 and f_iblock at 128.
FieldEntry kFrameOld[] = {{kVarHead, -1},      {"f_back", 8},      {"f_code", 8},
                          {"f_builtins", 8},   {"f_globals", 8},   {"f_locals", 8},
                          {"f_valuestack", 8}, {"f_stacktop", 8},  {"f_trace", 8},
                          {"f_exc_type", 8},   {"f_exc_value", 8}, {"f_exc_traceback", 8},
                          {"f_tstate", 8},     {"f_lasti", 4},     {"f_lineno", 4},
                          {"f_iblock", 4},     {nullptr, 0}};
// Used for 3.4 to 3.6. f_gen takes the place of f_tstate at the same size, so the offsets of the
// other fields equal those of kFrameOld.
FieldEntry kFrame34[] = {{kVarHead, -1},      {"f_back", 8},      {"f_code", 8},
                         {"f_builtins", 8},   {"f_globals", 8},   {"f_locals", 8},
                         {"f_valuestack", 8}, {"f_stacktop", 8},  {"f_trace", 8},
                         {"f_exc_type", 8},   {"f_exc_value", 8}, {"f_exc_traceback", 8},
                         {"f_gen", 8},        {"f_lasti", 4},     {"f_lineno", 4},
                         {"f_iblock", 4},     {nullptr, 0}};
// Used for 3.7 to 3.9. The three exception fields are gone and two one-byte flags follow f_trace,
// at 88 and 89 with a normal head. f_gen is then aligned up to 96, which puts f_lineno at 108 and
// f_iblock at 112.
FieldEntry kFrame37[] = {
    {kVarHead, -1},   {"f_back", 8},        {"f_code", 8},          {"f_builtins", 8},
    {"f_globals", 8}, {"f_locals", 8},      {"f_valuestack", 8},    {"f_stacktop", 8},
    {"f_trace", 8},   {"f_trace_lines", 1}, {"f_trace_opcodes", 1}, {"f_gen", 8},
    {"f_lasti", 4},   {"f_lineno", 4},      {"f_iblock", 4},        {nullptr, 0}};
// Used for 3.10 only. An f_stackdepth count replaces the f_stacktop pointer and sits after
// f_trace, and f_state is new at the end. With a normal head f_trace is at 72, f_lineno at 100 and
// f_state at 108.
FieldEntry kFrame310[] = {
    {kVarHead, -1},      {"f_back", 8},        {"f_code", 8},          {"f_builtins", 8},
    {"f_globals", 8},    {"f_locals", 8},      {"f_valuestack", 8},    {"f_trace", 8},
    {"f_stackdepth", 4}, {"f_trace_lines", 1}, {"f_trace_opcodes", 1}, {"f_gen", 8},
    {"f_lasti", 4},      {"f_lineno", 4},      {"f_iblock", 4},        {"f_state", 1},
    {nullptr, 0}};

// 3.10's CFrame has no frame pointer: the frame is still the thread state's `frame` field.
FieldEntry kCFrame310[] = {{"use_tracing", 4}, {"previous", 8}, {nullptr, 0}};
// The one-byte use_tracing is followed by seven bytes of padding, so current_frame is at 8.
FieldEntry kCFrame311[] = {{"use_tracing", 1}, {"current_frame", 8}, {"previous", 8}, {nullptr, 0}};
// With use_tracing gone, current_frame moves to the start, at 0.
FieldEntry kCFrame312[] = {{"current_frame", 8}, {"previous", 8}, {nullptr, 0}};

// A thread state has no object head, so these offsets do not depend on ob_type_offset. There is no
// `prev` pointer: next is at 0, frame at 16, tracing at 28, use_tracing at 32, c_tracefunc at 48
// and thread_id at 144.
FieldEntry kTStateGen2[] = {{"next", 8},
                            {"interp", 8},
                            {"frame", 8},
                            {"recursion_depth", 4},
                            {"tracing", 4},
                            {"use_tracing", 4},
                            {"c_profilefunc", 8},
                            {"c_tracefunc", 8},
                            {"c_profileobj", 8},
                            {"c_traceobj", 8},
                            {"curexc_type", 8},
                            {"curexc_value", 8},
                            {"curexc_traceback", 8},
                            {"exc_type", 8},
                            {"exc_value", 8},
                            {"exc_traceback", 8},
                            {"dict", 8},
                            {"tick_counter", 4},
                            {"gilstate_counter", 4},
                            {"async_exc", 8},
                            {"thread_id", 8},
                            {nullptr, 0}};
// Used for 3.0 to 3.3. The two one-byte flags at 28 and 29 move tracing to 32 and use_tracing to
// 36. They fill what was padding in kTStateGen2, so c_profilefunc stays at 40 and the later
// offsets match that table.
FieldEntry kTState30[] = {{"next", 8},
                          {"interp", 8},
                          {"frame", 8},
                          {"recursion_depth", 4},
                          {"overflowed", 1},
                          {"recursion_critical", 1},
                          {"tracing", 4},
                          {"use_tracing", 4},
                          {"c_profilefunc", 8},
                          {"c_tracefunc", 8},
                          {"c_profileobj", 8},
                          {"c_traceobj", 8},
                          {"curexc_type", 8},
                          {"curexc_value", 8},
                          {"curexc_traceback", 8},
                          {"exc_type", 8},
                          {"exc_value", 8},
                          {"exc_traceback", 8},
                          {"dict", 8},
                          {"tick_counter", 4},
                          {"gilstate_counter", 4},
                          {"async_exc", 8},
                          {"thread_id", 8},
                          {nullptr, 0}};
// Used for 3.4 to 3.6. The leading `prev` moves the fields after it up by 8: frame is at 24 and
// tracing at 40. tick_counter is gone, but alignment leaves thread_id at 152, still 8 further on
// than in kTState30.
FieldEntry kTState34[] = {{"prev", 8},
                          {"next", 8},
                          {"interp", 8},
                          {"frame", 8},
                          {"recursion_depth", 4},
                          {"overflowed", 1},
                          {"recursion_critical", 1},
                          {"tracing", 4},
                          {"use_tracing", 4},
                          {"c_profilefunc", 8},
                          {"c_tracefunc", 8},
                          {"c_profileobj", 8},
                          {"c_traceobj", 8},
                          {"curexc_type", 8},
                          {"curexc_value", 8},
                          {"curexc_traceback", 8},
                          {"exc_type", 8},
                          {"exc_value", 8},
                          {"exc_traceback", 8},
                          {"dict", 8},
                          {"gilstate_counter", 4},
                          {"async_exc", 8},
                          {"thread_id", 8},
                          {nullptr, 0}};
// Used for 3.7 to 3.9. stackcheck_counter at 40 pushes tracing to 44 and use_tracing to 48, and
// c_profilefunc is aligned to 56. exc_state is an embedded structure entered as one 32-byte item,
// from 112 to 144, where exc_info starts.
FieldEntry kTState37[] = {{"prev", 8},
                          {"next", 8},
                          {"interp", 8},
                          {"frame", 8},
                          {"recursion_depth", 4},
                          {"overflowed", 1},
                          {"recursion_critical", 1},
                          {"stackcheck_counter", 4},
                          {"tracing", 4},
                          {"use_tracing", 4},
                          {"c_profilefunc", 8},
                          {"c_tracefunc", 8},
                          {"c_profileobj", 8},
                          {"c_traceobj", 8},
                          {"curexc_type", 8},
                          {"curexc_value", 8},
                          {"curexc_traceback", 8},
                          {"exc_state", 32},
                          {"exc_info", 8},
                          {"dict", 8},
                          {"gilstate_counter", 4},
                          {"async_exc", 8},
                          {"thread_id", 8},
                          {nullptr, 0}};
// Used for 3.10 only. use_tracing has left the thread state and a cframe pointer is at 48, while
// `frame` is still present at 24. c_tracefunc at 64 and thread_id at 176 are the same as in
// kTState37.
FieldEntry kTState310[] = {{"prev", 8},
                           {"next", 8},
                           {"interp", 8},
                           {"frame", 8},
                           {"recursion_depth", 4},
                           {"recursion_headroom", 4},
                           {"stackcheck_counter", 4},
                           {"tracing", 4},
                           {"cframe", 8},
                           {"c_profilefunc", 8},
                           {"c_tracefunc", 8},
                           {"c_profileobj", 8},
                           {"c_traceobj", 8},
                           {"curexc_type", 8},
                           {"curexc_value", 8},
                           {"curexc_traceback", 8},
                           {"exc_state", 32},
                           {"exc_info", 8},
                           {"dict", 8},
                           {"gilstate_counter", 4},
                           {"async_exc", 8},
                           {"thread_id", 8},
                           {nullptr, 0}};
// Used for 3.11 only. `frame` is gone and the running frame is reached through cframe, at 56. The
// event field is called tracing_what here, so a search for what_event finds nothing. tracing is at
// 44 and thread_id at 152.
FieldEntry kTState311[] = {{"prev", 8},
                           {"next", 8},
                           {"interp", 8},
                           {"_initialized", 4},
                           {"_static", 4},
                           {"recursion_remaining", 4},
                           {"recursion_limit", 4},
                           {"recursion_headroom", 4},
                           {"tracing", 4},
                           {"tracing_what", 4},
                           {"cframe", 8},
                           {"c_profilefunc", 8},
                           {"c_tracefunc", 8},
                           {"c_profileobj", 8},
                           {"c_traceobj", 8},
                           {"curexc_type", 8},
                           {"curexc_value", 8},
                           {"curexc_traceback", 8},
                           {"exc_info", 8},
                           {"dict", 8},
                           {"gilstate_counter", 4},
                           {"async_exc", 8},
                           {"thread_id", 8},
                           {nullptr, 0}};
// Used for 3.12 only. One current_exception pointer replaces the three curexc fields, which brings
// thread_id down to 136. cframe is at 56, as in 3.11, and what_event appears under that name at
// 48.
FieldEntry kTState312[] = {{"prev", 8},
                           {"next", 8},
                           {"interp", 8},
                           {"status", 4},
                           {"py_recursion_remaining", 4},
                           {"py_recursion_limit", 4},
                           {"c_recursion_remaining", 4},
                           {"recursion_headroom", 4},
                           {"tracing", 4},
                           {"what_event", 4},
                           {"cframe", 8},
                           {"c_profilefunc", 8},
                           {"c_tracefunc", 8},
                           {"c_profileobj", 8},
                           {"c_traceobj", 8},
                           {"current_exception", 8},
                           {"exc_info", 8},
                           {"dict", 8},
                           {"gilstate_counter", 4},
                           {"async_exc", 8},
                           {"thread_id", 8},
                           {nullptr, 0}};
// Used for 3.13 only. There is no cframe any more: current_frame, at 72, is in the thread state
// itself. eval_breaker and the new state words put tracing at 60 and c_tracefunc at 88.
FieldEntry kTState313[] = {{"prev", 8},
                           {"next", 8},
                           {"interp", 8},
                           {"eval_breaker", 8},
                           {"_status", 4},
                           {"whence", 4},
                           {"state", 4},
                           {"py_recursion_remaining", 4},
                           {"py_recursion_limit", 4},
                           {"c_recursion_remaining", 4},
                           {"recursion_headroom", 4},
                           {"tracing", 4},
                           {"what_event", 4},
                           {"current_frame", 8},
                           {"c_profilefunc", 8},
                           {"c_tracefunc", 8},
                           {"c_profileobj", 8},
                           {"c_traceobj", 8},
                           {"current_exception", 8},
                           {"exc_info", 8},
                           {"dict", 8},
                           {"gilstate_counter", 4},
                           {"async_exc", 8},
                           {"thread_id", 8},
                           {nullptr, 0}};
// Used for 3.14 only. holds_gil is added and c_recursion_remaining dropped, both four bytes, so
// from recursion_headroom at 56 onwards the offsets equal those of kTState313; only the fields
// between the two changes move.
FieldEntry kTState314[] = {{"prev", 8},
                           {"next", 8},
                           {"interp", 8},
                           {"eval_breaker", 8},
                           {"_status", 4},
                           {"holds_gil", 4},
                           {"_whence", 4},
                           {"state", 4},
                           {"py_recursion_remaining", 4},
                           {"py_recursion_limit", 4},
                           {"recursion_headroom", 4},
                           {"tracing", 4},
                           {"what_event", 4},
                           {"current_frame", 8},
                           {"c_profilefunc", 8},
                           {"c_tracefunc", 8},
                           {"c_profileobj", 8},
                           {"c_traceobj", 8},
                           {"current_exception", 8},
                           {"exc_info", 8},
                           {"dict", 8},
                           {"gilstate_counter", 4},
                           {"async_exc", 8},
                           {"thread_id", 8},
                           {nullptr, 0}};

// Only eval_frame, the last entry, is looked up in the interpreter tables; the earlier entries are
// there to reach it. Here it comes out at 112.
FieldEntry kInterp36[] = {{"next", 8},
                          {"tstate_head", 8},
                          {"modules", 8},
                          {"modules_by_index", 8},
                          {"sysdict", 8},
                          {"builtins", 8},
                          {"importlib", 8},
                          {"codec_search_path", 8},
                          {"codec_search_cache", 8},
                          {"codec_error_registry", 8},
                          {"codecs_initialized", 4},
                          {"fscodec_initialized", 4},
                          {"dlopenflags", 4},
                          {"builtins_copy", 8},
                          {"import_func", 8},
                          {"eval_frame", 8},
                          {nullptr, 0}};
// The two embedded configuration structures have size -1 until ComputeInterpOffset fills them in.
// Until then a lookup of any field behind them, eval_frame included, gives -1, while fields in
// front of them are still found.
FieldEntry kInterp37[] = {{"next", 8},
                          {"tstate_head", 8},
                          {"id", 8},
                          {"id_refcount", 8},
                          {"id_mutex", 8},
                          {"modules", 8},
                          {"modules_by_index", 8},
                          {"sysdict", 8},
                          {"builtins", 8},
                          {"importlib", 8},
                          {"check_interval", 4},
                          {"num_threads", 8},
                          {"pythread_stacksize", 8},
                          {"codec_search_path", 8},
                          {"codec_search_cache", 8},
                          {"codec_error_registry", 8},
                          {"codecs_initialized", 4},
                          {"fscodec_initialized", 4},
                          {"core_config", -1},
                          {"config", -1},
                          {"dlopenflags", 4},
                          {"builtins_copy", 8},
                          {"import_func", 8},
                          {"eval_frame", 8},
                          {nullptr, 0}};
// Walked only for its total size, which becomes the size of core_config in kInterp37. The last
// field starts at 216, so the total is 220.
FieldEntry kCoreConfig37[] = {{"install_signal_handlers", 4},
                              {"ignore_environment", 4},
                              {"use_hash_seed", 4},
                              {"hash_seed", 8},
                              {"allocator", 8},
                              {"dev_mode", 4},
                              {"faulthandler", 4},
                              {"tracemalloc", 4},
                              {"import_time", 4},
                              {"show_ref_count", 4},
                              {"show_alloc_count", 4},
                              {"dump_refs", 4},
                              {"malloc_stats", 4},
                              {"coerce_c_locale", 4},
                              {"coerce_c_locale_warn", 4},
                              {"utf8_mode", 4},
                              {"program_name", 8},
                              {"argc", 4},
                              {"argv", 8},
                              {"program", 8},
                              {"nxoption", 4},
                              {"xoptions", 8},
                              {"nwarnoption", 4},
                              {"warnoptions", 8},
                              {"module_search_path_env", 8},
                              {"home", 8},
                              {"nmodule_search_path", 4},
                              {"module_search_paths", 8},
                              {"executable", 8},
                              {"prefix", 8},
                              {"base_prefix", 8},
                              {"exec_prefix", 8},
                              {"base_exec_prefix", 8},
                              {"_disable_importlib", 4},
                              {nullptr, 0}};
// Also used for its total alone, the size of config in kInterp37. The first int is padded to 8
// bytes and nine pointers follow, which gives 80.
FieldEntry kMainConfig37[] = {{"install_signal_handlers", 4},
                              {"argv", 8},
                              {"executable", 8},
                              {"prefix", 8},
                              {"base_prefix", 8},
                              {"exec_prefix", 8},
                              {"base_exec_prefix", 8},
                              {"warnoptions", 8},
                              {"xoptions", 8},
                              {"module_search_path", 8},
                              {nullptr, 0}};
// The fields of the embedded fscodec structure are listed one by one with dotted names, while
// config stays a single entry with size -1 until kConfig38 has been measured.
FieldEntry kInterp38[] = {{"next", 8},
                          {"tstate_head", 8},
                          {"id", 8},
                          {"id_refcount", 8},
                          {"requires_idref", 4},
                          {"id_mutex", 8},
                          {"finalizing", 4},
                          {"modules", 8},
                          {"modules_by_index", 8},
                          {"sysdict", 8},
                          {"builtins", 8},
                          {"importlib", 8},
                          {"check_interval", 4},
                          {"num_threads", 8},
                          {"pythread_stacksize", 8},
                          {"codec_search_path", 8},
                          {"codec_search_cache", 8},
                          {"codec_error_registry", 8},
                          {"codecs_initialized", 4},
                          {"fscodec.encoding", 8},
                          {"fscodec.errors", 8},
                          {"fscodec.error_handler", 8},
                          {"config", -1},
                          {"dlopenflags", 4},
                          {"dict", 8},
                          {"builtins_copy", 8},
                          {"import_func", 8},
                          {"eval_frame", 8},
                          {nullptr, 0}};
// Measured as a whole to size config in kInterp38. The 16-byte entries are embedded lists, aligned
// like the 8-byte fields. The total is 360.
FieldEntry kConfig38[] = {{"_config_init", 4},
                          {"isolated", 4},
                          {"use_environment", 4},
                          {"dev_mode", 4},
                          {"install_signal_handlers", 4},
                          {"use_hash_seed", 4},
                          {"hash_seed", 8},
                          {"faulthandler", 4},
                          {"tracemalloc", 4},
                          {"import_time", 4},
                          {"show_ref_count", 4},
                          {"show_alloc_count", 4},
                          {"dump_refs", 4},
                          {"malloc_stats", 4},
                          {"filesystem_encoding", 8},
                          {"filesystem_errors", 8},
                          {"pycache_prefix", 8},
                          {"parse_argv", 4},
                          {"argv", 16},
                          {"program_name", 8},
                          {"xoptions", 16},
                          {"warnoptions", 16},
                          {"site_import", 4},
                          {"bytes_warning", 4},
                          {"inspect", 4},
                          {"interactive", 4},
                          {"optimization_level", 4},
                          {"parser_debug", 4},
                          {"write_bytecode", 4},
                          {"verbose", 4},
                          {"quiet", 4},
                          {"user_site_directory", 4},
                          {"configure_c_stdio", 4},
                          {"buffered_stdio", 4},
                          {"stdio_encoding", 8},
                          {"stdio_errors", 8},
                          {"check_hash_pycs_mode", 8},
                          {"pathconfig_warnings", 4},
                          {"pythonpath_env", 8},
                          {"home", 8},
                          {"module_search_paths_set", 4},
                          {"module_search_paths", 16},
                          {"executable", 8},
                          {"base_executable", 8},
                          {"prefix", 8},
                          {"base_prefix", 8},
                          {"exec_prefix", 8},
                          {"base_exec_prefix", 8},
                          {"skip_source_first_line", 4},
                          {"run_command", 8},
                          {"run_module", 8},
                          {"run_filename", 8},
                          {"_install_importlib", 4},
                          {"_init_main", 4},
                          {nullptr, 0}};

// Writes into the shared table, which is why the tables are not const. Returns 0, or -1 when no
// entry has that name. Storing the same size again changes nothing, so the offsets can be computed
// more than once.
int64_t SetEntrySize(FieldEntry *table, const char *name, int64_t size) noexcept {
    for (FieldEntry *e = table; e->name; ++e)
        if (strcmp(e->name, name) == 0) {
            e->size = size;
            return 0;
        }
    return -1;
}

// The reporting lookup: a missing field is named on standard error.
int64_t Offset(const char *name, const FieldEntry *table) noexcept {
    // Use this where the field must exist in the chosen table. Where its absence is normal for
    // some versions, FindFieldOffsetMissingOk is called directly to keep standard error quiet.
    int64_t off = FindFieldOffsetMissingOk(name, table);
    if (off == -1)
        fprintf(stderr, "Unable to find field offset for: %s\n", name);
    return off;
}

// Both ends are included: Py3(10, 10) means 3.10 alone.
bool Py3(int minor_lo, int minor_hi) noexcept { return VersionIn(3, minor_lo, minor_hi); }

// Sets the frame words from the table for the running version. Versions from 3.11 on have no table
// here, so their words all stay -1 and nothing is reported.
void ComputeFrameOffsets() noexcept {
    XPy_C_API_Data &api = global_XPy_C_API_Data;
    // All the words are set to -1 before a table is chosen. The record starts as zeros, and a word
    // left at 0 would read as a valid offset at the start of the object.
    int64_t *frame_words[] = {&api.frame_f_lineno_offset,   &api.frame_f_code_offset,
                              &api.frame_f_builtins_offset, &api.frame_f_trace_offset,
                              &api.frame_f_iblock_offset,   &api.frame_f_locals_offset,
                              &api.frame_f_globals_offset,  &api.frame_f_back_offset,
                              &api.frame_f_stacktop_offset, &api.frame_f_state_offset};
    for (int64_t *w : frame_words)
        *w = -1;
    // The ranges do not overlap, so at most one table matches. A new version needs its own range
    // here, or it ends up without frame offsets.
    const FieldEntry *table = nullptr;
    if (MajorIs(2) || Py3(0, 3))
        table = kFrameOld;
    else if (Py3(4, 6))
        table = kFrame34;
    else if (Py3(7, 9))
        table = kFrame37;
    else if (Py3(10, 10))
        table = kFrame310;
    if (!table)
        return;
    api.frame_f_lineno_offset = Offset("f_lineno", table);
    api.frame_f_code_offset = Offset("f_code", table);
    api.frame_f_builtins_offset = Offset("f_builtins", table);
    api.frame_f_trace_offset = Offset("f_trace", table);
    api.frame_f_iblock_offset = Offset("f_iblock", table);
    api.frame_f_locals_offset = Offset("f_locals", table);
    api.frame_f_globals_offset = Offset("f_globals", table);
    api.frame_f_back_offset = Offset("f_back", table);
    // 3.10 has f_state and no f_stacktop, the other tables the reverse. Asking each table only for
    // the field it has avoids a false report; the other word keeps its -1.
    if (Py3(10, 10))
        api.frame_f_state_offset = Offset("f_state", table);
    else
        api.frame_f_stacktop_offset = Offset("f_stacktop", table);
}

void ComputeCFrameOffset() noexcept {
    XPy_C_API_Data &api = global_XPy_C_API_Data;
    api.cframe_current_frame_offset = -1;
    if (Py3(11, 11))
        api.cframe_current_frame_offset = Offset("current_frame", kCFrame311);
    else if (Py3(12, 12))
        api.cframe_current_frame_offset = Offset("current_frame", kCFrame312);
}

// Sets the thread state words and the two extra 3.10 offsets. Here -1 carries meaning:
// TracingLevel, for one, returns 0 when the tracing offset is -1.
void ComputeTStateOffsets() noexcept {
    XPy_C_API_Data &api = global_XPy_C_API_Data;
    // Reset first, so that a field the chosen table lacks, or a version with no table, reads as -1
    // and not as the zero the record is loaded with.
    int64_t *words[] = {&api.tstate_next_offset,       &api.tstate_interp_offset,
                        &api.tstate_frame_offset,      &api.tstate_c_tracefunc_offset,
                        &api.tstate_c_traceobj_offset, &api.tstate_thread_id_offset,
                        &api.tstate_tracing_offset,    &api.tstate_use_tracing_offset,
                        &api.tstate_cframe_offset,     &api.tstate_what_event_offset};
    for (int64_t *w : words)
        *w = -1;
    // One table per layout, matched by exact version range. From 3.10 on each minor version has
    // its own, so a newer interpreter is refused below instead of being read with an older layout.
    const FieldEntry *table = nullptr;
    if (MajorIs(2))
        table = kTStateGen2;
    else if (Py3(0, 3))
        table = kTState30;
    else if (Py3(4, 6))
        table = kTState34;
    else if (Py3(7, 9))
        table = kTState37;
    else if (Py3(10, 10))
        table = kTState310;
    else if (Py3(11, 11))
        table = kTState311;
    else if (Py3(12, 12))
        table = kTState312;
    else if (Py3(13, 13))
        table = kTState313;
    else if (Py3(14, 14))
        table = kTState314;
    // This is reported but does not stop start-up: the words stay -1, and so do the two 3.10
    // offsets, which start out that way.
    if (!table) {
        fputs("Cannot find tstate fields for this python version\n", stderr);
        return;
    }
    api.tstate_next_offset = Offset("next", table);
    api.tstate_interp_offset = Offset("interp", table);
    api.tstate_c_tracefunc_offset = Offset("c_tracefunc", table);
    api.tstate_c_traceobj_offset = Offset("c_traceobj", table);
    api.tstate_tracing_offset = Offset("tracing", table);
    // Looked up silently because the tables from 3.10 on have no such field; the word is then -1.
    api.tstate_use_tracing_offset = FindFieldOffsetMissingOk("use_tracing", table);
    api.tstate_thread_id_offset = Offset("thread_id", table);
    // Found from 3.12 to 3.14. The others lack the name, including 3.11, where the field is called
    // tracing_what.
    api.tstate_what_event_offset = FindFieldOffsetMissingOk("what_event", table);
    // The same word has two meanings. In 3.13 and 3.14 it locates a pointer straight to the
    // running frame, at 72. In 3.11 and 3.12 it locates the cframe pointer, at 56, and
    // cframe_current_frame_offset gives the second step. Older versions use tstate_frame_offset
    // instead.
    if (Py3(13, 14)) {
        api.tstate_cframe_offset = Offset("current_frame", table);
    } else if (Py3(11, 12)) {
        api.tstate_cframe_offset = Offset("cframe", table);
    } else {
        api.tstate_frame_offset = Offset("frame", table);
    }
    // 3.10 keeps `use_tracing` in the record that its `cframe` points to. The record's cframe
    // word stays -1 there: it promises the running frame through `cframe`, which 3.10's
    // record does not hold.
    tstate_cframe_310_offset = -1;
    cframe_310_use_tracing_offset = -1;
    // Reading use_tracing in 3.10 takes two steps: follow the pointer at offset 48 of the thread
    // state, then read offset 0 of the record it leads to.
    if (Py3(10, 10)) {
        tstate_cframe_310_offset = Offset("cframe", table);
        cframe_310_use_tracing_offset = Offset("use_tracing", kCFrame310);
    }
}

// Finds eval_frame in the interpreter state, which is needed for 3.6, 3.7 and 3.8 only. For other
// versions, and after a failure below, the word is -1.
void ComputeInterpOffset() noexcept {
    XPy_C_API_Data &api = global_XPy_C_API_Data;
    api.interp_eval_frame_offset = -1;
    FieldEntry *table = nullptr;
    if (Py3(6, 6)) {
        table = kInterp36;
    } else if (Py3(7, 7)) {
        // A null name asks for the size of the whole table. The embedded structures must be
        // measured first, since kInterp37 cannot be walked past them otherwise.
        int64_t core = FindFieldOffsetMissingOk(nullptr, kCoreConfig37);
        int64_t main_config = FindFieldOffsetMissingOk(nullptr, kMainConfig37);
        if (core == -1 || main_config == -1) {
            fputs("Unable to find size of all fields\n", stderr);
            return;
        }
        // With 220 and 80 filled in, core_config runs from 136 to 356, config is aligned to 360
        // and ends at 440, and eval_frame comes out at 464.
        if (SetEntrySize(kInterp37, "core_config", core) == -1 ||
            SetEntrySize(kInterp37, "config", main_config) == -1)
            return;
        table = kInterp37;
    } else if (Py3(8, 8)) {
        int64_t config = FindFieldOffsetMissingOk(nullptr, kConfig38);
        if (config == -1) {
            fputs("Unable to find size of all fields\n", stderr);
            return;
        }
        // With 360 filled in, config runs from 176 to 536 and eval_frame comes out at 568.
        if (SetEntrySize(kInterp38, "config", config) == -1)
            return;
        table = kInterp38;
    }
    if (table)
        api.interp_eval_frame_offset = Offset("eval_frame", table);
}

}  // namespace

// Offset of the cframe pointer in a 3.10 thread state, and -1 for other versions. It is kept
// outside the record because the record's own cframe word has to stay -1 in 3.10.
int64_t tstate_cframe_310_offset = -1;
// Offset of use_tracing inside the record that the pointer above leads to; set only together with
// it.
int64_t cframe_310_use_tracing_offset = -1;

// The fields of the embedded base are listed singly with dotted names. The head entry depends on
// ob_type_offset: with a normal head it takes 16 bytes and m_name is at 40, and with a
// free-threading head it takes 32 and m_name is at 56.
FieldEntry kModuleDefTable[] = {{kHead, -1},          {"m_base.m_init", 8}, {"m_base.m_index", 8},
                                {"m_base.m_copy", 8}, {"m_name", 8},        {"m_doc", 8},
                                {"m_size", 8},        {"m_methods", 8},     {"m_slots", 8},
                                {"m_traverse", 8},    {"m_clear", 8},       {"m_free", 8},
                                {nullptr, 0}};

// Gives the file's private tables names by which they can be reached from outside; the entry with
// two nulls ends the list. It holds pointers to the tables themselves, so sizes stored by
// SetEntrySize show through it.
const NamedTable kAllTables[] = {{"head", kHeadNormal},
                                 {"head_ft", kHeadFreeThreading},
                                 {"frame_old", kFrameOld},
                                 {"frame_34", kFrame34},
                                 {"frame_37", kFrame37},
                                 {"frame_310", kFrame310},
                                 {"cframe_310", kCFrame310},
                                 {"cframe_311", kCFrame311},
                                 {"cframe_312", kCFrame312},
                                 {"tstate_2", kTStateGen2},
                                 {"tstate_30", kTState30},
                                 {"tstate_34", kTState34},
                                 {"tstate_37", kTState37},
                                 {"tstate_310", kTState310},
                                 {"tstate_311", kTState311},
                                 {"tstate_312", kTState312},
                                 {"tstate_313", kTState313},
                                 {"tstate_314", kTState314},
                                 {"interp_36", kInterp36},
                                 {"interp_37", kInterp37},
                                 {"core_config_37", kCoreConfig37},
                                 {"main_config_37", kMainConfig37},
                                 {"interp_38", kInterp38},
                                 {"config_38", kConfig38},
                                 {"moduledef", kModuleDefTable},
                                 {nullptr, nullptr}};

// Walks the table as a C compiler lays out a structure: align, compare, then add the size. Returns
// the offset of `name`, or the total size when `name` is null. Gives -1 for an unknown name or
// when an entry without a usable size is reached first.
int64_t FindFieldOffsetMissingOk(const char *name, const FieldEntry *table) noexcept {
    const int64_t type_offset = global_XPy_C_API_Data.ob_type_offset;
    int64_t offset = 0;
    for (const FieldEntry *e = table; e->name; ++e) {
        int64_t size = e->size;
        if (strcmp(e->name, kHead) == 0 || strcmp(e->name, kVarHead) == 0) {
            // The offset is 0 before ComputeHeadOffsets has run and -1 if that failed. In both
            // cases the head cannot be sized, so no field of the table can be placed.
            if (type_offset < 1)
                return -1;
            // ob_type is the last field of the plain head and takes 8 bytes; the variable head
            // adds an 8-byte item count. With ob_type at 8 the sizes are 16 and 24, with ob_type
            // at 24 they are 32 and 40.
            size = type_offset + (strcmp(e->name, kHead) == 0 ? 8 : 16);
        }
        // Stops at an embedded structure that has not been measured yet, because everything behind
        // it would be misplaced.
        if (size < 1)
            return -1;
        // Alignment is taken from the size, up to 8. That fits plain fields and structures that
        // hold a pointer, such as the 32-byte exc_state. An embedded structure made only of ints,
        // or an array of small items, would need different treatment.
        const int64_t align = size < 8 ? size : 8;
        // Rounds up to the next multiple. In kFrame37 the running offset after the two flags is
        // 90, and f_gen needs 8: (90 + 7) / 8 * 8 gives 96.
        offset = (offset + align - 1) / align * align;
        // Compared after aligning, so the padding in front of a field counts towards its offset.
        if (name && strcmp(e->name, name) == 0)
            return offset;
        offset += size;
    }
    // The total leaves out padding at the end: kCoreConfig37 gives 220, not a multiple of 8. In
    // kInterp37 the alignment of the next entry makes up for it.
    return name ? -1 : offset;
}

// Must run before any table that starts with a head marker is used, as those take their size from
// ob_type_offset. The two head tables hold no marker, so they can be read while that offset is
// still unset.
void ComputeHeadOffsets(bool free_threading, bool trace_refs) noexcept {
    XPy_C_API_Data &api = global_XPy_C_API_Data;
    if (free_threading) {
        // The count is split between ob_ref_local and ob_ref_shared, so there is no one field to
        // change in place. The -1 also keeps inline_refcount_ok off.
        api.ob_refcnt_offset = -1;
        api.ob_type_offset = Offset("ob_type", kHeadFreeThreading);
    } else {
        api.ob_refcnt_offset = Offset("ob_refcnt", kHeadNormal);
        api.ob_type_offset = Offset("ob_type", kHeadNormal);
    }
    // Both offsets move by the two 8-byte pointers, so a normal head has ob_refcnt at 16 and
    // ob_type at 24. Head sizes follow from the moved ob_type, which puts f_back at 40 instead of
    // 24. An offset of -1 must stay -1, since adding 16 would make it look valid.
    if (trace_refs) {
        // Two list pointers in front of the head.
        if (api.ob_type_offset != -1)
            api.ob_type_offset += 16;
        if (api.ob_refcnt_offset != -1)
            api.ob_refcnt_offset += 16;
    }
}

// Call it once the version numbers and the head offsets are set. The four steps do not depend on
// each other, and each resets its own words first, so the order among them does not matter and a
// repeated call gives the same result.
void ComputeStructOffsets() noexcept {
    ComputeFrameOffsets();
    ComputeCFrameOffset();
    ComputeTStateOffsets();
    ComputeInterpOffset();
}

}  // namespace xpy
