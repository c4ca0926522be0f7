/*
 * Builds a complete notification mail as bytes with GMime, and pulls the bare addresses out of a
 * configured address list. BuildNotificationMail sets the headers, makes the text part, wraps it
 * in multipart/mixed once a readable attachment turns up, and writes the tree to memory. GMime
 * objects are reference counted and containers take a reference of their own, so the code that
 * creates an object still drops its own, through TRef or g_object_unref. Mailbox, TextPart and
 * AttachmentPart pass their new reference to the caller.
 */
#include "mail/notification_mail.h"

#include <QFile>
#include <QFileInfo>

#include <gmime/gmime.h>

#include <memory>

namespace
{

// Owns one reference of a GObject.
struct TUnref {
    // unique_ptr skips its deleter for a null pointer, so an empty TRef never reaches
    // g_object_unref.
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using TRef = std::unique_ptr<T, TUnref>;

void CollectMailboxes(InternetAddressList* list, QStringList* out)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            CollectMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            if (addr && *addr)
                out->append(QString::fromUtf8(addr));
        }
    }
}

// Without it GMime picks the smallest charset that fits, e.g. iso-8859-5 for Cyrillic.
void SetUtf8Charset(InternetAddressList* list)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        internet_address_set_charset(address, "utf-8");
        // The call above covers only the group's own display name; its members carry separate
        // charsets.
        if (INTERNET_ADDRESS_IS_GROUP(address))
            SetUtf8Charset(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
    }
}

InternetAddress* Mailbox(const QString& name, const QString& address)
{
    InternetAddress* mailbox = internet_address_mailbox_new(name.toUtf8().constData(), address.toUtf8().constData());
    internet_address_set_charset(mailbox, "utf-8");
    return mailbox;
}

// The body in windows-1251; characters that code page lacks become "?".
QByteArray ToWindows1251(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    gsize written = 0;
    // The length is passed explicitly, and written receives the byte count of the result.
    gchar* converted = g_convert_with_fallback(
        utf8.constData(), utf8.size(), "WINDOWS-1251", "UTF-8", "?", nullptr, &written, nullptr);
    // Null means the conversion as a whole failed; a character missing from the code page is
    // already handled by the "?" fallback.
    if (!converted)
        return text.toLatin1();
    QByteArray result(converted, qsizetype(written));
    g_free(converted);
    return result;
}

GMimePart* TextPart(const QString& body)
{
    GMimeTextPart* part = g_mime_text_part_new_with_subtype("plain");
    // The content goes in as ready-made bytes, so this label must name the same charset
    // ToWindows1251 produces.
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "windows-1251");
    const QByteArray bytes = ToWindows1251(body);
    TRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size())));
    TRef<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part), content.get());
    // Cyrillic takes bytes above 127 in windows-1251, so a 7-bit transfer encoding is chosen. The
    // choice depends on the content, which must be set first.
    g_mime_object_encode(GMIME_OBJECT(part), GMIME_ENCODING_CONSTRAINT_7BIT);
    return GMIME_PART(part);
}

GMimePart* AttachmentPart(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray bytes = file.readAll();
    // readAll cannot report a failure itself; without this check a file cut short by a read error
    // would be attached as if whole.
    if (file.error() != QFile::NoError)
        return nullptr;
    GMimePart* part = g_mime_part_new_with_type("application", "octet-stream");
    TRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size())));
    TRef<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    // Only the last path component is sent: "/var/log/a.txt" becomes "a.txt".
    g_mime_part_set_filename(part, QFileInfo(path).fileName().toUtf8().constData());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return part;
}

QByteArray MessageIdDomain(const QString& fromAddress)
{
    const qsizetype at = fromAddress.lastIndexOf(u'@');
    const QString domain = at >= 0 ? fromAddress.mid(at + 1) : QString();
    return domain.isEmpty() ? QByteArray("localhost") : domain.toUtf8();
}

} // namespace

QStringList ParseAddressList(const QString& text)
{
    QStringList out;
    // Null means the text held no address, and the caller gets an empty list.
    InternetAddressList* list = internet_address_list_parse(nullptr, text.toUtf8().constData());
    if (!list)
        return out;
    CollectMailboxes(list, &out);
    g_object_unref(list);
    return out;
}

QByteArray BuildNotificationMail(const TNotificationMail& mail, QStringList* unreadable)
{
    TRef<GMimeMessage> message(g_mime_message_new(TRUE));

    InternetAddress* from = Mailbox(mail.FromName, mail.FromAddress);
    internet_address_list_add(g_mime_message_get_from(message.get()), from);
    g_object_unref(from);
    // Recipients that yield no address leave To empty, and the mail is still built.
    if (InternetAddressList* to = internet_address_list_parse(nullptr, mail.Recipients.toUtf8().constData())) {
        SetUtf8Charset(to);
        internet_address_list_append(g_mime_message_get_to(message.get()), to);
        g_object_unref(to);
    }
    g_mime_message_set_subject(message.get(), mail.Subject.toUtf8().constData(), "utf-8");

    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    char* messageId = g_mime_utils_generate_message_id(MessageIdDomain(mail.FromAddress).constData());
    g_mime_message_set_message_id(message.get(), messageId);
    g_free(messageId);

    TRef<GMimePart> text(TextPart(mail.Body));
    // Stays null until an attachment has been read, so a mail whose files are all unreadable goes
    // out as plain text without a multipart wrapper.
    TRef<GMimeMultipart> mixed;
    for (const QString& path : mail.Attachments) {
        if (path.isEmpty())
            continue;
        TRef<GMimePart> attachment(AttachmentPart(path));
        if (!attachment.get()) {
            if (unreadable)
                unreadable->append(path);
            continue;
        }
        if (!mixed.get()) {
            mixed.reset(g_mime_multipart_new_with_subtype("mixed"));
            // The text goes in before the first attachment, so the body leads the message.
            g_mime_multipart_add(mixed.get(), GMIME_OBJECT(text.get()));
        }
        g_mime_multipart_add(mixed.get(), GMIME_OBJECT(attachment.get()));
    }
    if (mixed.get())
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
    else
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(text.get()));

    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    TRef<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, out.get());
    g_mime_format_options_free(options);
    // The array belongs to the stream, so its bytes are copied into the result before out is
    // released.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}
