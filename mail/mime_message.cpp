// GMime first: GLib's headers must not follow Qt's keyword macros.
#include <gmime/gmime.h>

#include "mail/mime_message.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

// Runs g_mime_init exactly once, even when several threads arrive together: call_once makes the
// others wait until it has finished. DecodeMimeHeaderText and TMimeMessage::Parse call it on
// entry, so the helpers below can rely on it.
void EnsureGMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Gives back one reference. A TGPtr may therefore hold only objects whose reference the caller
// owns, such as the results of the stream and parser constructors; pointers from GMime getters are
// borrowed and stay raw.
struct TGObjectUnref {
    void operator()(gpointer p) const
    {
        if (p)
            g_object_unref(p);
    }
};
template <typename T> using TGPtr = std::unique_ptr<T, TGObjectUnref>;

// GMime 3.2.13 drops the rest of a header after a base64 encoded word that
// ends in "=" when another encoded word follows; 3.2.14 fixed it.
bool HeaderDecoderIsBroken()
{
    // The check is made against the GMime library loaded at run time, and all releases below
    // 3.2.14 count as broken.
    EnsureGMime();
    return !g_mime_check_version(3, 2, 14);
}

bool IsWsp(char c)
{
    return c == ' ' || c == '\t';
}

// Converts with an explicit length, so zero bytes inside the text survive. When g_convert fails,
// the result is an empty string.
std::string ToUtf8(const std::string& bytes, const char* charset)
{
    gsize written = 0;
    gchar* out = g_convert(bytes.data(), gssize(bytes.size()), "UTF-8", charset, nullptr, &written, nullptr);
    if (!out)
        return {};
    std::string s(out, written);
    g_free(out);
    return s;
}

// Raw header text: UTF-8 when it is valid UTF-8, else windows-1251.
std::string RawTextToUtf8(const std::string& bytes)
{
    // UTF-8 has to be tried first, as windows-1251 would accept most UTF-8 bytes too and yield
    // wrong letters. The lone byte CF, for example, is not valid UTF-8 and becomes the Cyrillic
    // letter П.
    if (g_utf8_validate(bytes.data(), gssize(bytes.size()), nullptr))
        return bytes;
    return ToUtf8(bytes, "windows-1251");
}

// Text of a charset named by an encoded word; an unknown charset falls back as raw text does.
std::string CharsetToUtf8(const std::string& bytes, const std::string& charset)
{
    // The charset can be empty here: "*en" passes the check in EncodedWordAt and loses everything
    // from its star on. Bytes that are invalid in the named charset also end in the raw-text
    // fallback.
    if (!charset.empty()) {
        gsize written = 0;
        gchar* out
            = g_convert(bytes.data(), gssize(bytes.size()), "UTF-8", charset.c_str(), nullptr, &written, nullptr);
        if (out) {
            std::string s(out, written);
            g_free(out);
            return s;
        }
    }
    return RawTextToUtf8(bytes);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes the Q form: "_" is a space and "=D0" is 13 * 16 + 0 = 208. An "=" without two hex digits
// after it, as in a text ending in "=4", is kept as it stands.
std::string DecodeQ(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string DecodeB(const std::string& text)
{
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(text));
    return bytes.toStdString();
}

struct TEncodedWord {
    std::string Charset; // lower case, language suffix dropped
    std::string Bytes; // decoded, still in Charset
    size_t End = 0; // index just after "?="
};

// An RFC 2047 encoded word "=?charset?B|Q?text?=" starting at pos, if there is one.
std::optional<TEncodedWord> EncodedWordAt(const std::string& s, size_t pos)
{
    // Needs pos <= s.size(), since compare throws beyond that.
    if (s.compare(pos, 2, "=?") != 0)
        return std::nullopt;
    const size_t q1 = s.find('?', pos + 2);
    if (q1 == std::string::npos || q1 == pos + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?')
        return std::nullopt;
    const char enc = s[q1 + 1];
    if (enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q')
        return std::nullopt;
    // The search starts after the third "?", so a text that begins with "=" is not taken for the
    // end mark: in "=?utf-8?Q?=D0?=" q1 is 7, the text starts at 10 and the end is found at 13.
    const size_t end = s.find("?=", q1 + 3);
    if (end == std::string::npos)
        return std::nullopt;
    std::string charset = s.substr(pos + 2, q1 - pos - 2);
    const std::string text = s.substr(q1 + 3, end - q1 - 3);
    // A blank inside the charset or the text means this is no encoded word; the caller then keeps
    // the characters as plain text.
    for (char c : charset + text)
        if (IsWsp(c))
            return std::nullopt;
    if (const size_t star = charset.find('*'); star != std::string::npos)
        charset.erase(star);
    // DecodeHeaderUtf8 compares charsets as strings, so "UTF-8" and "utf-8" must come out equal
    // for their words to be joined.
    for (char& c : charset)
        c = char(g_ascii_tolower(c));
    TEncodedWord w;
    w.Charset = charset;
    w.Bytes = (enc == 'B' || enc == 'b') ? DecodeB(text) : DecodeQ(text);
    w.End = end + 2;
    return w;
}

// Removes the line breaks but keeps the blank that starts a continuation line, so "a\r\n b"
// becomes "a b". Blanks at both ends are trimmed.
std::string Unfold(const std::string& raw)
{
    std::string s;
    s.reserve(raw.size());
    for (char c : raw)
        if (c != '\r' && c != '\n')
            s += c;
    size_t b = 0, e = s.size();
    while (b < e && IsWsp(s[b]))
        ++b;
    while (e > b && IsWsp(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Walks the unfolded text with two buffers, at most one of which holds text that must come out
// first: words are flushed before the plain text that followed them. Bytes are joined before
// conversion because senders may split a character between words: "=?utf-8?B?0A==?=
// =?utf-8?B?nw==?=" gives D0 and 9F, which only together are П.
std::string DecodeHeaderUtf8(const std::string& raw)
{
    const std::string s = Unfold(raw);
    std::string out;
    std::string plain; // raw text not yet converted
    std::string wordCharset; // charset of the pending run of encoded words
    std::string wordBytes; // their joined bytes
    bool inWords = false;
    size_t pos = 0;
    auto flushWords = [&] {
        if (inWords)
            out += CharsetToUtf8(wordBytes, wordCharset);
        inWords = false;
        wordBytes.clear();
    };
    auto flushPlain = [&] {
        out += RawTextToUtf8(plain);
        plain.clear();
    };
    while (pos < s.size()) {
        auto word = EncodedWordAt(s, pos);
        if (!word) {
            // Only one character is consumed, so an encoded word is looked for again at the very
            // next position, even directly after other text.
            plain += s[pos++];
            continue;
        }
        // Blanks between two encoded words are not part of the text.
        bool onlyBlanks = true;
        for (char c : plain)
            onlyBlanks = onlyBlanks && IsWsp(c);
        // Blanks are dropped only between two words. Before the first word inWords is still false,
        // so the space in "Re: =?..." is kept.
        if (inWords && onlyBlanks) {
            plain.clear();
        } else {
            flushWords();
            flushPlain();
        }
        // Bytes of different charsets cannot share one conversion, so the pending run is converted
        // before the new word joins.
        if (inWords && word->Charset != wordCharset)
            flushWords();
        inWords = true;
        wordCharset = word->Charset;
        wordBytes += word->Bytes;
        pos = word->End;
    }
    flushWords();
    flushPlain();
    return out;
}

// Value of one parameter ("filename", "name") in a raw structured header such
// as Content-Disposition. Only plain "name=value" forms; RFC 2231 forms
// ("name*=...") are reported through *extended.
std::optional<std::string> RawParameter(const std::string& header, const std::string& wanted, bool* extended)
{
    // Everything before the first ";" is the header's main value, such as "attachment", and is
    // skipped; a header without ";" has no parameters.
    const std::string s = Unfold(header);
    size_t pos = s.find(';');
    while (pos != std::string::npos && pos < s.size()) {
        ++pos; // past ';'
        while (pos < s.size() && IsWsp(s[pos]))
            ++pos;
        const size_t nameStart = pos;
        while (pos < s.size() && s[pos] != '=' && s[pos] != ';')
            ++pos;
        // A piece without "=" is no parameter. pos rests on its ";" or at the end, which is where
        // the loop expects it.
        if (pos >= s.size() || s[pos] == ';')
            continue;
        std::string name = s.substr(nameStart, pos - nameStart);
        while (!name.empty() && IsWsp(name.back()))
            name.pop_back();
        for (char& c : name)
            c = char(g_ascii_tolower(c));
        ++pos; // past '='
        while (pos < s.size() && IsWsp(s[pos]))
            ++pos;
        std::string value;
        if (pos < s.size() && s[pos] == '"') {
            ++pos;
            while (pos < s.size() && s[pos] != '"') {
                // A backslash in a quoted value stands for the character after it, so an escaped
                // quote does not end the value.
                if (s[pos] == '\\' && pos + 1 < s.size())
                    ++pos;
                value += s[pos++];
            }
            if (pos < s.size())
                ++pos;
        } else {
            while (pos < s.size() && s[pos] != ';')
                value += s[pos++];
            while (!value.empty() && IsWsp(value.back()))
                value.pop_back();
        }
        // The prefix test also catches numbered pieces such as "filename*0". The scan goes on
        // after one, so a plain value may still be returned with *extended set. The name was
        // lowered above, so wanted must be lower case.
        if (name.rfind(wanted + "*", 0) == 0)
            *extended = true;
        else if (name == wanted)
            return value;
        // pos is already past the closing quote, so a ";" inside a quoted name such as "a;b.txt"
        // does not split it.
        pos = s.find(';', pos);
    }
    return std::nullopt;
}

// Returns the header as received, still folded and encoded. A missing header gives an empty
// string, in which RawParameter finds nothing.
std::string RawHeader(GMimeObject* object, const char* name)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    GMimeHeader* header = list ? g_mime_header_list_get_header(list, name) : nullptr;
    const char* raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    return raw ? std::string(raw) : std::string();
}

QString PartFileName(GMimePart* part)
{
    const char* decoded = g_mime_part_get_filename(part);
    QString name = decoded ? QString::fromUtf8(decoded) : QString();
    if (!HeaderDecoderIsBroken())
        return name;
    // Take the file name apart ourselves only where GMime would have used its
    // broken encoded-word decoder: a plain parameter holding encoded words.
    const std::pair<const char*, const char*> sources[]
        = { { "Content-Disposition", "filename" }, { "Content-Type", "name" } };
    for (const auto& [header, param] : sources) {
        bool extended = false;
        const auto value = RawParameter(RawHeader(GMIME_OBJECT(part), header), param, &extended);
        // Extended forms hold no encoded words, so GMime's own result is kept. The same goes for a
        // plain value without "=?" below.
        if (extended)
            return name;
        if (value) {
            if (value->find("=?") == std::string::npos)
                return name;
            return QString::fromStdString(DecodeHeaderUtf8(*value));
        }
    }
    return name;
}

// Writing the wrapper to a stream undoes the transfer encoding, such as base64. The byte array
// belongs to the stream, so it is copied into the QByteArray before the stream is released.
QByteArray DecodedContent(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    TGPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), int(bytes->len));
}

QString MimeType(GMimeObject* object)
{
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type)
        return QStringLiteral("text/plain");
    // GMime allocates this string for the caller, hence the g_free after the copy.
    gchar* mimeType = g_mime_content_type_get_mime_type(type);
    const QString result = QString::fromUtf8(mimeType).toLower();
    g_free(mimeType);
    return result;
}

// Goes depth first and appends leaves in message order; the multipart containers themselves are
// not listed. A mixed part holding an alternative (text, html) and then a PDF gives text, html,
// PDF.
void CollectParts(GMimeObject* object, QList<TMimePart>* parts)
{
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            CollectParts(g_mime_multipart_get_part(multipart, i), parts);
        return;
    }
    TMimePart leaf;
    leaf.ContentType = MimeType(object);
    if (GMIME_IS_PART(object)) {
        GMimePart* part = GMIME_PART(object);
        leaf.FileName = PartFileName(part);
        leaf.Data = DecodedContent(part);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        // An attached message stays one part; its bytes are the message as sent.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        // The inner message is borrowed from its part and must not be put into a TGPtr. Without
        // one, the part is still listed, with empty Data.
        if (inner) {
            TGPtr<GMimeStream> stream(g_mime_stream_mem_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get());
            GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
            leaf.Data = QByteArray(reinterpret_cast<const char*>(bytes->data), int(bytes->len));
        }
    }
    parts->append(leaf);
}

} // namespace

// Uses the decoder above whatever the GMime version. The input is a header value, which may still
// be folded.
QString DecodeMimeHeaderText(const QByteArray& raw)
{
    EnsureGMime();
    return QString::fromStdString(DecodeHeaderUtf8(raw.toStdString()));
}

void TMimeMessage::Clear()
{
    Subject.clear();
    Date = QDateTime();
    MessageId.clear();
    Parts.clear();
}

bool TMimeMessage::Parse(const QByteArray& raw)
{
    // Clearing first means that a failed parse leaves empty fields and never the previous
    // message's.
    Clear();
    EnsureGMime();
    TGPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.constData(), size_t(raw.size())));
    TGPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GMimeParserOptions* options = g_mime_parser_options_new();
    // Raw 8-bit headers come from senders that skip RFC 2047: mostly UTF-8, else Windows Cyrillic.
    const char* fallback[] = { "utf-8", "windows-1251", nullptr };
    // The list carries no count, so the nullptr marks its end.
    g_mime_parser_options_set_fallback_charsets(options, fallback);
    TGPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
    // Parser options are not a GObject, so TGPtr cannot hold them; they are freed here, ahead of
    // the early return.
    g_mime_parser_options_free(options);
    if (!message)
        return false;

    if (HeaderDecoderIsBroken()) {
        Subject = QString::fromStdString(DecodeHeaderUtf8(RawHeader(GMIME_OBJECT(message.get()), "Subject")));
    } else {
        const char* subject = g_mime_message_get_subject(message.get());
        Subject = subject ? QString::fromUtf8(subject) : QString();
    }
    // Only the instant is kept: the sender's UTC offset is dropped and Date is in local time.
    // Without a date in the message, Date stays invalid.
    if (GDateTime* date = g_mime_message_get_date(message.get()))
        Date = QDateTime::fromSecsSinceEpoch(g_date_time_to_unix(date));
    if (const char* id = g_mime_message_get_message_id(message.get()))
        MessageId = QString::fromUtf8(id);

    // A message without a body still counts as parsed, with Parts empty.
    if (GMimeObject* body = g_mime_message_get_mime_part(message.get()))
        CollectParts(body, &Parts);
    return true;
}
