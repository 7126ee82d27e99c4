#include "app/ui/theme/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H
#include <hb-ft.h>
#include <hb.h>

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QResource>
#include <memory>
#include <vector>

#include "app/log/logging.hpp"

namespace orvel::ui::theme {

namespace {

const log::Logger& shellLog() {
  static const log::Logger log("shell");
  return log;
}

const char* const kGroteskFiles[] = {":/fonts/space-grotesk-latin-wght-normal.woff2",
                                     ":/fonts/space-grotesk-latin-ext-wght-normal.woff2"};
const char* const kLucideFile = ":/fonts/lucide.ttf";

// One line per font and run.
void fontMissing(const QString& file) {
  shellLog().warning("font not loaded, using the system sans: " + file.toStdString());
}

// A bundled font's bytes where the executable maps them: the fonts are bundled uncompressed, so
// Qt's font database and FreeType read this one copy and none is made on the heap. A file outside
// the resources is read into memory.
QByteArray fontBytes(const QString& file) {
  const QResource resource(file);
  if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression &&
      resource.data())
    return QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                   static_cast<qsizetype>(resource.size()));
  QFile in(file);
  return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Registered from its bytes, so the font engine later reads them instead of opening the file a
// second time into a copy of its own.
int addFont(const QString& file) {
  const QByteArray bytes = fontBytes(file);
  return bytes.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(bytes);
}

// The bundled files. Each font loads when it is first needed: the waiting view shows the
// wordmark but no icon.
FontSet& bundled() {
  static FontSet fonts(
      {QString::fromLatin1(kGroteskFiles[0]), QString::fromLatin1(kGroteskFiles[1])},
      QString::fromLatin1(kLucideFile));
  return fonts;
}

bool groteskLoaded() {
  return bundled().wordmarkLoaded();
}

// The variable font as FreeType sees it, for drawing at a chosen weight axis.
class VariableFace {
 public:
  static VariableFace& instance() {
    static VariableFace face;
    return face;
  }
  bool ok() const { return face_ != nullptr; }

  double setWeight(double weight) {
    FT_MM_Var* mm = nullptr;
    if (FT_Get_MM_Var(face_, &mm) != 0) return -1;
    std::vector<FT_Fixed> coords(mm->num_axis);
    double used = -1;
    for (FT_UInt i = 0; i < mm->num_axis; ++i) {
      const auto& axis = mm->axis[i];
      coords[i] = axis.def;
      if (axis.tag == FT_MAKE_TAG('w', 'g', 'h', 't')) {
        const FT_Fixed want = static_cast<FT_Fixed>(weight * 65536.0);
        coords[i] = std::clamp(want, axis.minimum, axis.maximum);
        used = coords[i] / 65536.0;
      }
    }
    FT_Set_Var_Design_Coordinates(face_, mm->num_axis, coords.data());
    FT_Done_MM_Var(library_, mm);
    return used;
  }

  QPainterPath path(const QString& text, double pixelSize, double weight, double spacing) {
    QPainterPath out;
    const double used = ok() ? setWeight(weight) : -1;
    if (used < 0) return out;
    // Shaping (advances and kerning at this weight) from the font's own tables; outlines from
    // FreeType, which has the same axis set.
    hb_face_t* hbFace = hb_ft_face_create_referenced(face_);
    hb_font_t* font = hb_font_create(hbFace);
    hb_face_destroy(hbFace);
    const int upem = face_->units_per_EM;
    hb_font_set_scale(font, upem, upem);
    const hb_variation_t axis{HB_TAG('w', 'g', 'h', 't'), static_cast<float>(used)};
    hb_font_set_variations(font, &axis, 1);
    hb_buffer_t* buffer = hb_buffer_create();
    const QByteArray utf8 = text.toUtf8();
    hb_buffer_add_utf8(buffer, utf8.constData(), static_cast<int>(utf8.size()), 0, -1);
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    const double unit = pixelSize / upem;
    double penX = 0;
    for (unsigned i = 0; i < count; ++i) {
      if (FT_Load_Glyph(face_, infos[i].codepoint, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0 &&
          face_->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        Outline sink{&out, penX + positions[i].x_offset * unit, -positions[i].y_offset * unit,
                     unit};
        FT_Outline_Funcs funcs{
            &Outline::moveTo, &Outline::lineTo, &Outline::conicTo, &Outline::cubicTo, 0, 0};
        FT_Outline_Decompose(&face_->glyph->outline, &funcs, &sink);
        out.closeSubpath();
      }
      penX += positions[i].x_advance * unit + spacing;
    }
    hb_buffer_destroy(buffer);
    hb_font_destroy(font);
    out.setFillRule(Qt::WindingFill);
    return out;
  }

 private:
  // Font units to pixels, y downwards.
  struct Outline {
    QPainterPath* path;
    double x, y, unit;
    QPointF at(const FT_Vector* v) const { return {x + v->x * unit, y - v->y * unit}; }
    static int moveTo(const FT_Vector* to, void* user) {
      auto* o = static_cast<Outline*>(user);
      o->path->closeSubpath();
      o->path->moveTo(o->at(to));
      return 0;
    }
    static int lineTo(const FT_Vector* to, void* user) {
      auto* o = static_cast<Outline*>(user);
      o->path->lineTo(o->at(to));
      return 0;
    }
    static int conicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
      auto* o = static_cast<Outline*>(user);
      o->path->quadTo(o->at(control), o->at(to));
      return 0;
    }
    static int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
      auto* o = static_cast<Outline*>(user);
      o->path->cubicTo(o->at(c1), o->at(c2), o->at(to));
      return 0;
    }
  };

  VariableFace() {
    bytes_ = fontBytes(QString::fromLatin1(kGroteskFiles[0]));
    if (bytes_.isEmpty() || FT_Init_FreeType(&library_) != 0) return;
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library_, reinterpret_cast<const FT_Byte*>(bytes_.constData()),
                           static_cast<FT_Long>(bytes_.size()), 0, &face) != 0)
      return;
    if (!FT_HAS_MULTIPLE_MASTERS(face)) {
      FT_Done_Face(face);
      return;
    }
    face_ = face;
  }

  QByteArray bytes_;  // FreeType reads the font from here for as long as the face lives
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace

FontSet::FontSet(QStringList wordmarkFiles, QString iconFile)
    : wordmarkFiles_(std::move(wordmarkFiles)), iconFile_(std::move(iconFile)) {}

bool FontSet::wordmarkLoaded() {
  if (!wordmark_) {
    wordmark_ = false;
    for (const QString& file : wordmarkFiles_) {
      const int id = addFont(file);
      const QStringList families = QFontDatabase::applicationFontFamilies(id);
      if (id < 0 || families.isEmpty()) {
        fontMissing(file);
        continue;
      }
      QFont::insertSubstitution(QString::fromLatin1(kWordmarkFamily), families.first());
      wordmark_ = true;
    }
  }
  return *wordmark_;
}

bool FontSet::iconsLoaded() {
  if (!icons_) {
    const int id = addFont(iconFile_);
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (id < 0 || families.isEmpty()) {
      fontMissing(iconFile_);
      icons_.emplace();
    } else {
      icons_ = families.first();
    }
  }
  return !icons_->isEmpty();
}

QString FontSet::iconFamily() {
  // An empty family would resolve to whatever font the system lists first.
  return iconsLoaded() ? *icons_ : QGuiApplication::font().family();
}

bool loadFonts() {
  const bool grotesk = groteskLoaded();
  return bundled().iconsLoaded() && grotesk;
}

QString iconFamily() {
  return bundled().iconFamily();
}

QPainterPath variableTextPath(const QString& text, double pixelSize, double weight,
                              double letterSpacing) {
  if (!groteskLoaded()) return {};
  return VariableFace::instance().path(text, pixelSize, weight, letterSpacing);
}

double variableWeightUsed(double weight) {
  auto& face = VariableFace::instance();
  return face.ok() ? face.setWeight(weight) : -1;
}

}  // namespace orvel::ui::theme
