// The catalogue of notices: every key in Spanish and in English, with
// ":name" placeholders for the arguments. Built once, never changed.
#include "internal/notice/catalogue.hpp"

namespace tarnel::notice::detail {

const Catalogue& catalogue() {
  static const Catalogue c = {
      {"es",
       {
           {"folder.not_registered",
            "El Tarnel pide vigilar «:name» en :path, una carpeta que no se registró desde este equipo: no "
            "se vigila. Si es tuya, dala de alta aquí, en Carpetas."},
           {"folder.delete_not_allowed",
            "El Tarnel pide borrar los originales de «:name» y en este equipo no está autorizado: se moverán "
            "a Enviados. Cámbialo aquí, en Carpetas, si es lo que quieres."},
           {"folder.forbidden",
            "El Tarnel pide usar «:name» (:path), pero es la raíz de un disco, tu carpeta personal o una "
            "carpeta de Tarnel Local (o la contiene): no se vigila ni se escribe nada ahí."},
           {"output.not_registered",
            "El Tarnel pide escribir en «:name» (:path), una carpeta que no se registró desde este equipo: "
            "no se escribe nada ahí."},
           {"printer.pin_in_the_clear",
            "«:printer» acepta código de retención pero no cifra la conexión, y no está en esta red: el "
            "código viajaría legible por el camino. Actívale IPPS en la impresora, o imprime en ella sin "
            "código."},
           {"service.no_printers",
            "Este equipo va en modo servicio y no ve ninguna impresora. Un servicio de Windows corre como "
            "LocalSystem y las impresoras instaladas «solo para mí» no existen para él: instálalas para "
            "todos los usuarios (Add-Printer como administrador, con un puerto TCP/IP)."},
           {"service.no_sumatra",
            "Este equipo no encuentra SumatraPDF, que se instala con Tarnel Local junto a tarnel-local.exe, "
            "así que imprimirá una copia con los ajustes de la impresora: sin copias, sin doble cara, sin "
            "color y sin tamaño de papel. Reinstala Tarnel Local o pon su ruta en printing.sumatra_path del "
            "config.json."},
           {"service.update_failed",
            "Tarnel Local no se ha podido actualizar solo a la versión :version en este equipo (:error). "
            "Sigue funcionando con la que tenía y lo vuelve a intentar mañana; si se repite, instala la "
            "versión nueva a mano."},
       }},
      {"en",
       {
           {"folder.not_registered",
            "The Tarnel is asking to watch “:name” at :path, a folder that was not registered from this "
            "computer: it is not being watched. If it is yours, add it here, under Folders."},
           {"folder.delete_not_allowed",
            "The Tarnel is asking to delete the originals of “:name” and that is not allowed on this "
            "computer: they will be moved to Enviados instead. Change it here, under Folders, if that is "
            "what you want."},
           {"folder.forbidden",
            "The Tarnel is asking to use “:name” (:path), but it is the root of a drive, your home folder or "
            "one of Tarnel Local's own folders (or holds one): nothing there is watched or written."},
           {"output.not_registered",
            "The Tarnel is asking to write into “:name” (:path), a folder that was not registered from this "
            "computer: nothing is written there."},
           {"printer.pin_in_the_clear",
            "“:printer” accepts a held-job code but does not encrypt the connection, and it is not on this "
            "network: the code would be readable along the way. Turn IPPS on at the printer, or print to it "
            "without a code."},
           {"service.no_printers",
            "This computer runs as a service and sees no printers at all. A Windows service runs as "
            "LocalSystem, and printers installed “just for me” do not exist for it: install them for all "
            "users (Add-Printer as an administrator, with a TCP/IP port)."},
           {"service.no_sumatra",
            "This computer cannot find SumatraPDF, which Tarnel Local installs next to tarnel-local.exe, so "
            "it will print one copy with the printer's own settings: no copies, no duplex, no colour and no "
            "paper size. Reinstall Tarnel Local or put its path in printing.sumatra_path of config.json."},
           {"service.update_failed",
            "Tarnel Local could not update itself to version :version on this computer (:error). It goes on "
            "with the one it had and tries again tomorrow; if it keeps failing, install the new version by "
            "hand."},
       }},
  };
  return c;
}

}  // namespace tarnel::notice::detail
