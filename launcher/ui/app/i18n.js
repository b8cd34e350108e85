// Translation runtime and the page's text table (French is the reference language), and what every page
// module shares (it is the one module they all import): the keyboard focus rules, the calls to the launcher
// through window.velmarHost and the element helper.
// Works without the launcher: then only the stored and the browser language count.

export const LANGUAGES = ['fr', 'en', 'es'];
const LOCALES = { fr: 'fr-FR', en: 'en-US', es: 'es-ES' };
const STORAGE_KEY = 'velmar.lang';
const NBSP = '\u00a0';

// One row per key: [key, French, English, Spanish]. The three maps below keep this order.
const ROWS = [
  ['titlebar.min', 'Réduire', 'Minimize', 'Minimizar'],
  ['titlebar.max', 'Agrandir', 'Maximize', 'Maximizar'],
  ['titlebar.close', 'Fermer', 'Close', 'Cerrar'],

  ['login.subtitle', 'Connecte-toi pour jouer.', 'Sign in to play.', 'Inicia sesión para jugar.'],
  ['login.cta', 'Se connecter', 'Sign in', 'Iniciar sesión'],
  ['login.foot.prefix', 'Pas encore de compte ?', 'No account yet?', '¿Aún no tienes cuenta?'],
  ['login.foot.register', 'Inscris-toi', 'Sign up', 'Regístrate'],
  ['login.foot.forgot', `Mot de passe oublié${NBSP}?`, 'Forgot your password?', '¿Olvidaste tu contraseña?'],
  ['login.status.opening', 'Ouverture du navigateur…', 'Opening your browser…', 'Abriendo el navegador…'],
  ['login.status.waiting', 'En attente de la connexion dans ton navigateur…', 'Waiting for you to sign in in your browser…', 'Esperando a que inicies sesión en tu navegador…'],
  ['login.error.generic', 'Erreur : {error}', 'Error: {error}', 'Error: {error}'],
  ['login.error.failed', 'Connexion échouée : {message}', 'Sign-in failed: {message}', 'Inicio de sesión fallido: {message}'],
  ['login.error.sessionExpired', 'Ta session a expiré. Reconnecte-toi.', 'Your session has expired. Sign in again.', 'Tu sesión ha caducado. Vuelve a iniciar sesión.'],

  ['nav.settings', 'Paramètres', 'Settings', 'Ajustes'],

  ['menu.profile', 'Mon profil', 'My profile', 'Mi perfil'],
  ['menu.shop', 'Boutique', 'Shop', 'Tienda'],
  ['menu.vote', 'Voter', 'Vote', 'Votar'],
  ['menu.codex', 'Codex', 'Codex', 'Códice'],
  ['menu.referral', 'Parrainage', 'Referrals', 'Invitaciones'],
  ['menu.admin', 'Admin', 'Admin', 'Admin'],
  ['menu.logout', 'Se déconnecter', 'Sign out', 'Cerrar sesión'],

  ['server.online', 'En ligne', 'Online', 'En línea'],
  ['server.offline', 'Hors ligne', 'Offline', 'Desconectado'],
  ['server.loading', 'Connexion…', 'Connecting…', 'Conectando…'],
  ['server.players.one', '1 joueur en ligne', '1 player online', '1 jugador conectado'],
  ['server.players.many', '{count} joueurs en ligne', '{count} players online', '{count} jugadores conectados'],

  ['status.kind.info', 'Info', 'Info', 'Info'],
  ['status.kind.warning', 'Avertissement', 'Warning', 'Aviso'],
  ['status.kind.maintenance', 'Maintenance', 'Maintenance', 'Mantenimiento'],

  ['notices.open', 'Avis en cours', 'Current notices', 'Avisos activos'],
  ['notices.title', 'Avis en cours', 'Current notices', 'Avisos activos'],
  ['notices.empty', "Rien n'est indisponible pour le moment.", 'Nothing is unavailable right now.', 'Nada esta indisponible en este momento.'],
  ['notices.untitled', 'Indisponible', 'Unavailable', 'No disponible'],
  ['notices.tag', 'Avertissement', 'Warning', 'Aviso'],
  ['notices.at', '{day}/{month}/{year} à {hour}h{minute}', '{month}/{day}/{year} at {hour}:{minute}', '{day}/{month}/{year} a las {hour}:{minute}'],
  ['notices.until', 'Retour prévu le {day}/{month}/{year} à {hour}h{minute}', 'Back on {month}/{day}/{year} at {hour}:{minute}', 'Vuelve el {day}/{month}/{year} a las {hour}:{minute}'],
  ['notices.count', '{count} éléments concernés', '{count} items affected', '{count} elementos afectados'],
  ['notices.vote_reminder.title', 'Un vote est disponible', 'A vote is available', 'Hay un voto disponible'],
  ['notices.vote_reminder.body', 'Tu peux voter à nouveau pour Nerith dès maintenant.', 'You can vote for Nerith again right now.', 'Ya puedes volver a votar por Nerith.'],

  ['play.action', 'JOUER', 'PLAY', 'JUGAR'],
  ['play.tab.live', 'Officiel', 'Live', 'Oficial'],
  ['play.tab.beta', 'Bêta', 'Beta', 'Beta'],
  ['play.install', 'INSTALLER', 'INSTALL', 'INSTALAR'],
  ['play.install.sub.size', 'Téléchargement · {size}', 'Download · {size}', 'Descarga · {size}'],
  ['play.install.sub', 'Téléchargement du jeu', 'Game download', 'Descarga del juego'],
  ['play.pause', 'PAUSE', 'PAUSE', 'PAUSA'],
  ['play.downloading', 'Téléchargement…', 'Downloading…', 'Descargando…'],
  ['play.update', 'MISE À JOUR', 'UPDATE', 'ACTUALIZAR'],
  ['play.verifying', 'VÉRIFICATION', 'VERIFYING', 'VERIFICANDO'],
  ['play.verifying.sub', "Contrôle d'intégrité…", 'Checking integrity…', 'Comprobando la integridad…'],
  ['play.ready.sub', 'À jour · v{version}', 'Up to date · v{version}', 'Al día · v{version}'],
  ['play.running', 'EN COURS', 'RUNNING', 'EN CURSO'],
  ['play.running.sub', 'Le jeu est lancé', 'The game is running', 'El juego está en marcha'],
  ['play.retry', 'RÉESSAYER', 'RETRY', 'REINTENTAR'],
  ['play.error.generic', 'Une erreur est survenue.', 'Something went wrong.', 'Se ha producido un error.'],
  ['play.detecting.sub', "Détection de l'installation…", 'Detecting the installation…', 'Detectando la instalación…'],
  ['play.cdn_offline', 'Mises à jour du jeu indisponibles', 'Game updates unavailable', 'Actualizaciones del juego no disponibles'],
  ['play.cdn_offline.sub', 'CDN du jeu injoignable.', 'Game CDN unreachable.', 'CDN del juego inaccesible.'],
  ['play.disk_full.sub', 'Espace disque insuffisant : {needed} requis, {available} disponibles.', 'Not enough disk space: {needed} needed, {available} free.', 'Espacio en disco insuficiente: se necesitan {needed}, hay {available}.'],

  ['check.label', 'Vérifier les mises à jour', 'Check for updates', 'Buscar actualizaciones'],
  ['check.toast.uptodate', 'Le jeu est à jour · v{version}', 'Game is up to date · v{version}', 'El juego está al día · v{version}'],
  ['check.toast.update', 'Mise à jour disponible : v{from} → v{to}', 'Update available: v{from} → v{to}', 'Actualización disponible: v{from} → v{to}'],
  ['check.toast.notinstalled', "Le jeu n'est pas installé.", 'The game is not installed.', 'El juego no está instalado.'],
  ['check.toast.error', 'Échec de la vérification : {message}', 'Check failed: {message}', 'Falló la comprobación: {message}'],
  ['check.toast.running', 'Opération en cours…', 'Operation in progress…', 'Operación en curso…'],
  ['check.toast.done', 'Vérification terminée.', 'Check complete.', 'Comprobación terminada.'],
  ['check.toast.failed', 'Erreur : {error}', 'Error: {error}', 'Error: {error}'],

  ['repair.label', 'Vérifier les fichiers du jeu', 'Verify game files', 'Verificar los archivos del juego'],
  ['repair.toast.started', 'Vérification des fichiers du jeu…', 'Verifying game files…', 'Verificando los archivos del juego…'],

  ['feed.title', "Fil d'actualité", 'News feed', 'Novedades'],
  ['feed.tag.news', 'Actualité', 'News', 'Noticia'],
  ['feed.empty', 'Rien à afficher pour le moment.', 'Nothing to show right now.', 'Nada que mostrar por ahora.'],
  ['feed.discord.role', '@rôle', '@role', '@rol'],
  ['feed.discord.channel', '#salon', '#channel', '#canal'],
  ['feed.discord.user', '@utilisateur', '@user', '@usuario'],
  ['feed.discord.spoiler', 'SPOILER', 'SPOILER', 'SPOILER'],
  ['feed.discord.spoilerReveal', 'Afficher le contenu masqué', 'Show hidden content', 'Mostrar el contenido oculto'],
  ['feed.discord.file', 'fichier', 'file', 'archivo'],

  ['streams.title', 'En direct sur Kick', 'Live on Kick', 'En directo en Kick'],
  ['streams.live', 'LIVE', 'LIVE', 'EN VIVO'],
  ['streams.viewers', '{count} spectateurs', '{count} viewers', '{count} espectadores'],

  ['boot.connecting', 'Connexion à Nerith…', 'Connecting to Nerith…', 'Conectando con Nerith…'],
  ['boot.checking_session', 'Vérification de ta session…', 'Checking your session…', 'Comprobando tu sesión…'],
  ['boot.ready', 'Prêt.', 'Ready.', 'Listo.'],
  ['boot.error.title', 'Nerith est temporairement indisponible.', 'Nerith is temporarily unavailable.', 'Nerith no está disponible por ahora.'],
  ['boot.error.hint', 'Merci de réessayer dans quelques instants.', 'Please try again in a few moments.', 'Vuelve a intentarlo en unos instantes.'],
  ['boot.error.retry', 'Réessayer', 'Retry', 'Reintentar'],
  ['boot.error.retrying', 'Reconnexion…', 'Reconnecting…', 'Reconectando…'],
  ['boot.error.toast', 'Le serveur est toujours indisponible.', 'The server is still unavailable.', 'El servidor sigue sin estar disponible.'],

  ['launch.title', 'Lancement du jeu', 'Launching the game', 'Iniciando el juego'],
  ['launch.sub', `Bon jeu${NBSP}! Le launcher va se masquer dans quelques instants.`, 'Have fun! The launcher will hide in a few moments.', '¡Buen juego! El launcher se ocultará en unos instantes.'],

  ['update.forced.title.required', 'Mise à jour requise', 'Update required', 'Actualización necesaria'],
  ['update.forced.title.installing', 'Mise à jour en cours', 'Updating', 'Actualizando'],
  ['update.forced.title.installed', 'Mise à jour installée', 'Update installed', 'Actualización instalada'],
  ['update.forced.lead.default', "Cette version du launcher n'est plus prise en charge. Elle doit être mise à jour avant de pouvoir te connecter.", 'This launcher version is no longer supported. It must be updated before you can sign in.', 'Esta versión del launcher ya no es compatible. Debes actualizarla antes de poder iniciar sesión.'],
  ['update.forced.lead.installing', 'Installation automatique de la version {version}. Ne ferme pas le launcher.', "Auto-installing version {version}. Don't close the launcher.", 'Instalando automáticamente la versión {version}. No cierres el launcher.'],
  ['update.forced.lead.available', "Une nouvelle version ({version}) est disponible. Le launcher se verrouillera jusqu'à l'installation.", 'A new version ({version}) is available. The launcher will lock until install.', 'Hay una nueva versión ({version}). El launcher quedará bloqueado hasta instalarla.'],
  ['update.forced.lead.outdated', 'Cette version du launcher est obsolète. Mets-la à jour pour continuer.', 'This launcher version is outdated. Update it to continue.', 'Esta versión del launcher está obsoleta. Actualízala para continuar.'],
  ['update.forced.lead.restarting', 'Redémarrage en cours…', 'Restarting…', 'Reiniciando…'],
  ['update.forced.btn', 'Mettre à jour maintenant', 'Update now', 'Actualizar ahora'],
  ['update.forced.btn.unavailable', 'Indisponible', 'Unavailable', 'No disponible'],
  ['update.forced.hint.reinstall', 'Réinstalle le launcher depuis le site officiel.', 'Reinstall the launcher from the official website.', 'Reinstala el launcher desde el sitio oficial.'],
  ['update.bytes.downloaded', '{size} téléchargés', '{size} downloaded', '{size} descargados'],

  ['modal.close', 'Fermer', 'Close', 'Cerrar'],
  ['modal.discord.cta', 'Voir dans Discord', 'View in Discord', 'Ver en Discord'],

  ['settings.title', 'Paramètres', 'Settings', 'Ajustes'],
  ['settings.tab.general', 'Général', 'General', 'General'],
  ['settings.tab.game', 'Jeu', 'Game', 'Juego'],
  ['settings.tab.updates', 'Mises à jour', 'Updates', 'Actualizaciones'],
  ['settings.tab.network', 'Réseau', 'Network', 'Red'],
  ['settings.tab.logs', 'Journaux', 'Logs', 'Registros'],
  ['settings.tab.about', 'À propos', 'About', 'Acerca de'],
  ['settings.reset', 'Réinitialiser', 'Reset', 'Restablecer'],
  ['settings.reset.title', 'Réinitialise tous les paramètres', 'Resets every setting', 'Restablece todos los ajustes'],
  ['settings.save', 'Enregistrer', 'Save', 'Guardar'],
  ['settings.status.saving', 'Enregistrement…', 'Saving…', 'Guardando…'],
  ['settings.status.saved', 'Enregistré.', 'Saved.', 'Guardado.'],
  ['settings.status.dirty', 'Modifications non enregistrées.', 'Unsaved changes.', 'Cambios sin guardar.'],
  ['settings.status.error', 'Erreur : {error}', 'Error: {error}', 'Error: {error}'],
  ['settings.confirm.reset', 'Réinitialiser tous les paramètres aux valeurs par défaut ? Cette action est immédiate.', 'Reset every setting to its default value? This takes effect at once.', '¿Restablecer todos los ajustes a sus valores por defecto? Se aplica de inmediato.'],
  ['settings.confirm.close', 'Tu as des modifications non enregistrées. Fermer quand même ?', 'You have unsaved changes. Close anyway?', 'Tienes cambios sin guardar. ¿Cerrar de todos modos?'],
  ['settings.status.reset_done', 'Paramètres réinitialisés.', 'Settings reset.', 'Ajustes restablecidos.'],
  ['settings.appearance', 'Apparence', 'Appearance', 'Apariencia'],
  ['settings.language', 'Langue', 'Language', 'Idioma'],
  ['settings.language.hint', 'Change la langue du launcher et du jeu.', 'Changes the language of the launcher and the game.', 'Cambia el idioma del launcher y del juego.'],
  ['settings.language.fr', 'Français', 'French', 'Francés'],
  ['settings.language.en', 'Anglais', 'English', 'Inglés'],
  ['settings.language.es', 'Espagnol', 'Spanish', 'Español'],
  ['settings.startup', 'Démarrage', 'Startup', 'Inicio'],
  ['settings.start_with_system', 'Démarrer avec le système', 'Start with the system', 'Iniciar con el sistema'],
  ['settings.start_with_system.hint', 'Lance Nerith automatiquement quand tu ouvres ta session.', 'Launch Nerith automatically when you sign in.', 'Lanza Nerith automáticamente al iniciar sesión.'],
  ['settings.tray', 'Minimiser dans la barre des tâches', 'Minimize to the tray', 'Minimizar en la bandeja'],
  ['settings.tray.hint', "À la fermeture, le launcher reste actif en arrière-plan. Clic sur l'icône de la barre pour le rouvrir.", 'When closed, the launcher keeps running in the background. Click the tray icon to open it again.', 'Al cerrarlo, el launcher sigue activo en segundo plano. Haz clic en el icono de la bandeja para volver a abrirlo.'],
  ['settings.min_on_play', 'Minimiser pendant le jeu', 'Minimize while playing', 'Minimizar mientras juegas'],
  ['settings.min_on_play.hint', 'Réduit le launcher dès que la partie démarre.', 'Minimizes the launcher as soon as the game starts.', 'Minimiza el launcher en cuanto empieza la partida.'],
  ['settings.hwaccel', 'Accélération matérielle', 'Hardware acceleration', 'Aceleración por hardware'],
  ['settings.hwaccel.hint', "Décocher si l'interface affiche des artefacts. Effet au prochain démarrage.", 'Turn off if the interface shows artifacts. Takes effect at the next start.', 'Desactívala si la interfaz muestra artefactos. Se aplica en el próximo inicio.'],
  ['settings.notifications', 'Notifications', 'Notifications', 'Notificaciones'],
  ['settings.vote_reminder', 'Rappel de vote', 'Vote reminder', 'Recordatorio de voto'],
  ['settings.vote_reminder.hint', "Une notification dès qu'un vote redevient disponible.", 'A notification as soon as you can vote again.', 'Una notificación en cuanto puedas volver a votar.'],

  ['settings.game.access', 'Accès au serveur', 'Server access', 'Acceso al servidor'],
  ['settings.game.auto_connect', 'À la connexion', 'On connect', 'Al conectar'],
  ['settings.game.auto_connect.hint', 'Ce que fait le jeu une fois connecté depuis le launcher.', 'What the game does once connected from the launcher.', 'Lo que hace el juego una vez conectado desde el launcher.'],
  ['settings.game.auto_connect.selection', 'Afficher la sélection de personnage', 'Show the character selection', 'Mostrar la selección de personaje'],
  ['settings.game.auto_connect.last', 'Entrer avec le dernier personnage', 'Enter with the last character', 'Entrar con el último personaje'],
  ['settings.game.install', 'Installation', 'Installation', 'Instalación'],
  ['settings.game.location', 'Emplacement', 'Location', 'Ubicación'],
  ['settings.game.location.default', '(par défaut)', '(default)', '(por defecto)'],
  ['settings.game.location.here', ' · jeu installé ici', ' · game installed here', ' · juego instalado aquí'],
  ['settings.game.choose', 'Choisir un dossier…', 'Choose a folder…', 'Elegir una carpeta…'],
  ['settings.game.choose.title', "Choisir l'emplacement d'installation du jeu", 'Choose where to install the game', 'Elige dónde instalar el juego'],
  ['settings.game.choose.warn',
    "Le jeu est déjà installé à l'ancien emplacement. Le déplacement automatique n'est pas encore géré — le nouveau dossier sera utilisé pour les prochains téléchargements, mais l'ancien restera en place jusqu'à une désinstallation manuelle.\n\nUtiliser :\n{folder} ?",
    "The game is already installed at the previous location. Auto-move isn't handled yet — the new folder will be used for future downloads, but the old one stays in place until you uninstall manually.\n\nUse:\n{folder} ?",
    'El juego ya está instalado en la ubicación anterior. El traslado automático aún no está soportado — la nueva carpeta se usará para las próximas descargas, pero la anterior se quedará hasta que la desinstales manualmente.\n\n¿Usar:\n{folder}?'],
  ['settings.game.reset', 'Réinitialiser', 'Reset', 'Restablecer'],
  ['settings.game.verify', 'Vérifier les fichiers du jeu', 'Verify game files', 'Verificar los archivos del juego'],
  ['settings.game.verify.hint', 'Recalcule chaque fichier installé contre le manifest et redownload ce qui ne correspond plus.', 'Rechecks every installed file against the manifest and downloads again whatever no longer matches.', 'Vuelve a comprobar cada archivo instalado con el manifiesto y descarga de nuevo lo que ya no coincide.'],
  ['settings.game.verify.btn', 'Vérifier', 'Verify', 'Verificar'],
  ['settings.game.uninstall', 'Désinstaller le jeu', 'Uninstall the game', 'Desinstalar el juego'],
  ['settings.game.uninstall.hint', "Supprime totalement les fichiers du jeu. Ton compte n'est pas affecté.", 'Removes every game file. Your account is not affected.', 'Elimina por completo los archivos del juego. Tu cuenta no se ve afectada.'],
  ['settings.game.uninstall.btn', 'Désinstaller', 'Uninstall', 'Desinstalar'],
  ['settings.game.uninstall.confirm', "Supprimer toute l'installation du jeu ? Tu devras tout retélécharger.", 'Remove the whole game installation? You will have to download everything again.', '¿Eliminar toda la instalación del juego? Tendrás que volver a descargarlo todo.'],
  ['settings.game.uninstall.done', 'Jeu désinstallé.', 'Game uninstalled.', 'Juego desinstalado.'],

  ['settings.updates.launcher', 'Launcher', 'Launcher', 'Launcher'],
  ['settings.updates.auto_launcher.locked', 'Mises à jour du launcher', 'Launcher updates', 'Actualizaciones del launcher'],
  ['settings.updates.auto_launcher.locked.hint', 'Toujours actives. Le launcher reste à jour automatiquement pour assurer la compatibilité avec le serveur.', 'Always on. The launcher keeps itself up to date to stay compatible with the server.', 'Siempre activas. El launcher se mantiene al día automáticamente para seguir siendo compatible con el servidor.'],
  ['settings.updates.auto_launcher.locked.value', 'Automatiques', 'Automatic', 'Automáticas'],
  ['settings.updates.check', 'Vérifier maintenant', 'Check now', 'Comprobar ahora'],
  ['settings.updates.check.hint', "Force une requête immédiate vers l'endpoint de mise à jour.", 'Sends a request to the update endpoint right away.', 'Envía de inmediato una petición al servidor de actualizaciones.'],
  ['settings.updates.check.btn', 'Vérifier', 'Check', 'Comprobar'],
  ['settings.updates.checking', 'Vérification…', 'Checking…', 'Comprobando…'],
  ['settings.updates.checked', 'Vérification terminée.', 'Check complete.', 'Comprobación terminada.'],
  ['settings.updates.game', 'Jeu', 'Game', 'Juego'],
  ['settings.updates.auto_game', 'Mise à jour automatique du jeu', 'Automatic game updates', 'Actualización automática del juego'],
  ['settings.updates.auto_game.hint', 'Quand désactivé, le bouton reste sur MISE À JOUR — tu cliques pour lancer.', 'When off, the button stays on UPDATE — you click to start it.', 'Si está desactivada, el botón se queda en ACTUALIZAR — haces clic para empezar.'],

  ['settings.network.download', 'Téléchargement', 'Download', 'Descarga'],
  ['settings.network.bandwidth', 'Limite de bande passante', 'Bandwidth limit', 'Límite de ancho de banda'],
  ['settings.network.bandwidth.hint', 'Appliquée pendant les téléchargements de chunks.', 'Applied while chunks download.', 'Se aplica durante la descarga de fragmentos.'],
  ['settings.network.bandwidth.unlimited', 'Illimité', 'Unlimited', 'Ilimitado'],
  ['settings.network.proxy', 'Proxy HTTP', 'HTTP proxy', 'Proxy HTTP'],
  ['settings.network.proxy.mode', 'Mode', 'Mode', 'Modo'],
  ['settings.network.proxy.mode.hint', 'Auto utilise le proxy système. Manuel pour spécifier un hôte.', 'Auto uses the system proxy. Manual to name a host.', 'Auto usa el proxy del sistema. Manual para indicar un host.'],
  ['settings.network.proxy.mode.auto', 'Auto (système)', 'Auto (system)', 'Auto (sistema)'],
  ['settings.network.proxy.mode.none', 'Aucun', 'None', 'Ninguno'],
  ['settings.network.proxy.mode.manual', 'Manuel', 'Manual', 'Manual'],
  ['settings.network.proxy.host', 'Hôte', 'Host', 'Host'],
  ['settings.network.proxy.host.placeholder', 'proxy.exemple.fr', 'proxy.example.com', 'proxy.ejemplo.es'],
  ['settings.network.proxy.port', 'Port', 'Port', 'Puerto'],
  ['settings.network.proxy.port.placeholder', '8080', '8080', '8080'],
  ['settings.network.proxy.user', 'Utilisateur', 'User', 'Usuario'],
  ['settings.network.proxy.user.placeholder', '(facultatif)', '(optional)', '(opcional)'],
  ['settings.network.proxy.user.hint', 'Le mot de passe est demandé séparément (à venir, stocké dans le keychain).', 'The password is asked separately (coming soon, kept in the keychain).', 'La contraseña se pide aparte (próximamente, guardada en el llavero).'],
  ['settings.network.test', 'Connexion', 'Connection', 'Conexión'],
  ['settings.network.test.label', 'Tester la connexion', 'Test the connection', 'Probar la conexión'],
  ['settings.network.test.hint', 'Ping le site, le statut serveur et le CDN des mises à jour.', 'Pings the website, the server status and the update CDN.', 'Comprueba el sitio web, el estado del servidor y el CDN de actualizaciones.'],
  ['settings.network.test.btn', 'Tester', 'Test', 'Probar'],
  ['settings.network.test.running', 'Test en cours…', 'Testing…', 'Probando…'],
  ['settings.network.test.unavailable', 'Indisponible', 'Unavailable', 'No disponible'],
  ['settings.network.target.site', 'Site web', 'Website', 'Sitio web'],
  ['settings.network.target.server', 'État du serveur', 'Server status', 'Estado del servidor'],
  ['settings.network.target.cdn', 'CDN des mises à jour', 'Update CDN', 'CDN de actualizaciones'],

  ['settings.logs.sources', 'Sources', 'Sources', 'Fuentes'],
  ['settings.logs.level', 'Niveau', 'Level', 'Nivel'],
  ['settings.logs.all', 'Tous', 'All', 'Todos'],
  ['settings.logs.filter', 'Filtrer (texte, accents ignorés)…', 'Filter (text, accents ignored)…', 'Filtrar (texto, sin tildes)…'],
  ['settings.logs.follow', 'Suivre la fin', 'Follow the end', 'Seguir el final'],
  ['settings.logs.copy', 'Copier', 'Copy', 'Copiar'],
  ['settings.logs.folder', 'Dossier', 'Folder', 'Carpeta'],
  ['settings.logs.copy.done', 'Lignes copiées dans le presse-papier.', 'Lines copied to the clipboard.', 'Líneas copiadas al portapapeles.'],
  ['settings.logs.share_safety', "Les journaux peuvent contenir des infos techniques. Ne partage qu'avec le support Nerith.", 'Logs can contain technical info. Share only with Nerith support.', 'Los registros pueden contener información técnica. Compártelos solo con el soporte de Nerith.'],
  ['settings.logs.empty', 'Aucune entrée pour les filtres actuels.', 'No entries for the current filters.', 'No hay entradas con los filtros actuales.'],
  ['settings.logs.clear', "Vider l'écran", 'Clear the screen', 'Vaciar la pantalla'],
  ['settings.logs.wipe', 'Supprimer les fichiers', 'Delete the files', 'Borrar los archivos'],
  ['settings.logs.wipe.confirm', 'Supprimer tous les fichiers de journaux ? Les évènements en cours seront conservés.', 'Delete every log file? Current events are kept.', '¿Borrar todos los archivos de registro? Los eventos en curso se conservan.'],
  ['settings.logs.wipe.done', '{n} fichier(s) supprimé(s).', '{n} file(s) deleted.', '{n} archivo(s) borrado(s).'],
  ['settings.logs.count', '{visible} ligne(s) · {total} chargée(s)', '{visible} line(s) · {total} loaded', '{visible} línea(s) · {total} cargada(s)'],

  ['settings.about.build', 'Build', 'Build', 'Build'],
  ['settings.about.framework', 'Qt', 'Qt', 'Qt'],
  ['settings.about.os', 'Système', 'System', 'Sistema'],
  ['settings.about.arch', 'Architecture', 'Architecture', 'Arquitectura'],
  ['settings.about.security', 'Sécurité des mises à jour', 'Update security', 'Seguridad de las actualizaciones'],
  ['settings.about.fingerprint', 'Empreinte de la clé publique', 'Public key fingerprint', 'Huella de la clave pública'],
  ['settings.about.fingerprint.hint', "Permet de vérifier l'origine des mises à jour.", 'Lets you check where updates come from.', 'Permite comprobar el origen de las actualizaciones.'],
  ['settings.about.copy', 'Copier', 'Copy', 'Copiar'],
  ['settings.about.copy.done', 'Empreinte copiée.', 'Fingerprint copied.', 'Huella copiada.'],
  ['settings.about.links', 'Liens', 'Links', 'Enlaces'],
  ['settings.about.website', 'Site web', 'Website', 'Sitio web'],
  ['settings.about.discord', 'Discord', 'Discord', 'Discord'],
  ['settings.about.support', 'Support', 'Support', 'Soporte'],
  ['settings.about.privacy', 'Confidentialité', 'Privacy', 'Privacidad'],
  ['settings.about.unavailable', 'Informations indisponibles', 'Information unavailable', 'Información no disponible'],
];

export const TRANSLATIONS = { fr: {}, en: {}, es: {} };
for (const [key, fr, en, es] of ROWS) {
  TRANSLATIONS.fr[key] = fr;
  TRANSLATIONS.en[key] = en;
  TRANSLATIONS.es[key] = es;
}

export function normalizeLanguage(value) {
  if (typeof value !== 'string') return null;
  const base = value.toLowerCase().split(/[-_]/)[0];
  return LANGUAGES.includes(base) ? base : null;
}

function readStored() {
  try {
    return globalThis.localStorage ? globalThis.localStorage.getItem(STORAGE_KEY) : null;
  } catch {
    return null;
  }
}

function writeStored(lang) {
  try {
    if (globalThis.localStorage) globalThis.localStorage.setItem(STORAGE_KEY, lang);
  } catch {
    // a storage that refuses writes only costs the remembered choice
  }
}

function browserLanguage() {
  return typeof navigator !== 'undefined' ? navigator.language : null;
}

let current = normalizeLanguage(readStored()) || normalizeLanguage(browserLanguage()) || 'fr';
const listeners = new Set();

function has(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key);
}

// The key's own text in the first table that has it, or undefined.
function known(lang, key) {
  for (const l of [lang, 'fr', 'en']) {
    const table = TRANSLATIONS[l];
    if (table && has(table, key)) return table[key];
  }
  return undefined;
}

export function lookup(lang, key) {
  const text = known(lang, key);
  return text === undefined ? key : text;
}

export function fill(text, vars) {
  if (!vars || typeof vars !== 'object') return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    has(vars, name) ? String(vars[name]) : whole);
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// For data-i18n-html: the text is our own markup, but a value put into it is shown as text.
export function fillHtml(text, vars) {
  if (!vars || typeof vars !== 'object') return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    has(vars, name) ? String(vars[name]).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]) : whole);
}

export function t(key, vars) {
  return fill(lookup(current, key), vars);
}

export function getLanguage() {
  return current;
}

export function intlLocale() {
  return LOCALES[current] || 'fr-FR';
}

export function onChange(callback) {
  listeners.add(callback);
  return () => listeners.delete(callback);
}

function elementVars(el) {
  const raw = el.getAttribute('data-i18n-vars');
  if (!raw) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

const ATTR_PREFIX = 'data-i18n-attr-';

function translateElement(el) {
  const vars = elementVars(el);
  const textKey = el.getAttribute('data-i18n');
  if (textKey) el.textContent = t(textKey, vars);
  // Markup from our own tables only, values filled into it escaped; a key no table has is shown as text.
  const htmlKey = el.getAttribute('data-i18n-html');
  if (htmlKey) {
    const markup = known(current, htmlKey);
    if (markup === undefined) el.textContent = htmlKey;
    else el.innerHTML = fillHtml(markup, vars);
  }
  for (const attr of Array.from(el.attributes)) {
    if (attr.name.length > ATTR_PREFIX.length && attr.name.startsWith(ATTR_PREFIX) && attr.value) {
      el.setAttribute(attr.name.slice(ATTR_PREFIX.length), t(attr.value, vars));
    }
  }
}

export function applyTranslations(root) {
  if (typeof document === 'undefined') return;
  const whole = !root || root === document;
  const scope = whole ? document : root;
  const all = scope.querySelectorAll('*');
  if (!whole && root.nodeType === 1) translateElement(root);
  for (const el of all) translateElement(el);
  if (whole && document.documentElement) document.documentElement.setAttribute('lang', current);
}

export function setLanguage(value) {
  const lang = normalizeLanguage(value);
  if (!lang || lang === current) return;
  current = lang;
  writeStored(lang);
  applyTranslations();
  for (const cb of Array.from(listeners)) {
    try {
      cb(lang);
    } catch (err) {
      if (typeof console !== 'undefined') console.warn('language listener failed', err);
    }
  }
}

function languageOf(settings) {
  return settings && settings.general ? normalizeLanguage(settings.general.language) : null;
}

function start() {
  if (typeof document !== 'undefined') {
    if (document.readyState === 'loading') {
      document.addEventListener('DOMContentLoaded', () => applyTranslations(), { once: true });
    } else {
      applyTranslations();
    }
  }
  // Without a working host only the stored and browser languages count.
  invoke('settings_get')
    .then((settings) => {
      const lang = languageOf(settings);
      if (lang && lang !== current) setLanguage(lang);
    })
    .catch(() => {});
  listen('launcher://settings-changed', (event) => {
    const lang = languageOf(event && event.payload);
    if (lang) setLanguage(lang);
  });
}

export const i18n = { t, getLanguage, setLanguage, onChange, applyTranslations, intlLocale };
if (typeof window !== 'undefined') window.i18n = i18n;

start();

// ---- keyboard focus ----------------------------------------------------------------------------------
// What can take the focus, keeping Tab inside an open dialog, and handing the focus back when a dialog
// closes: a keyboard user never ends up on the page body or behind a dialog.

const CANDIDATES = 'a[href], button, input, select, textarea, summary, video[controls], [tabindex], [contenteditable="true"]';

function takesFocus(el) {
  if (el.disabled || el.tabIndex < 0 || el.closest('[inert]')) return false;
  // Not rendered (display none, hidden ancestors) or not visible: the focus cannot sit there.
  if (!el.getClientRects().length) return false;
  return getComputedStyle(el).visibility !== 'hidden';
}

// The controls inside `root` that Tab can reach, in document order.
export function focusablesIn(root) {
  if (!root) return [];
  return Array.from(root.querySelectorAll(CANDIDATES)).filter(takesFocus);
}

export function canFocus(el) {
  return !!el && el instanceof Element && el.isConnected && el.matches(CANDIDATES) && takesFocus(el);
}

// Moves the focus to `el` when it can take it; true when it did.
export function focusIf(el) {
  if (!canFocus(el)) return false;
  el.focus();
  return document.activeElement === el;
}

// The first control of `root` that takes the focus; true when there was one.
export function focusFirstIn(root) {
  const first = focusablesIn(root)[0];
  return first ? focusIf(first) : false;
}

// A keydown handler's part for an open dialog: Tab and Shift-Tab go round the dialog's controls and never
// leave it. True when the key was handled.
export function keepTabInside(root, event) {
  if (!root || event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return false;
  const list = focusablesIn(root);
  event.preventDefault();
  if (!list.length) {
    if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1');
    root.focus();
    return true;
  }
  const at = list.indexOf(document.activeElement);
  let next;
  if (at === -1) next = event.shiftKey ? list[list.length - 1] : list[0];
  else next = list[(at + (event.shiftKey ? list.length - 1 : 1)) % list.length];
  next.focus();
  return true;
}

// Where the focus goes when something that held it goes away: `preferred` when it can take it, else each
// fallback in turn (a control itself, or the first control inside it).
export function giveFocusBack(preferred, ...fallbacks) {
  if (focusIf(preferred)) return true;
  for (const f of fallbacks) if (focusIf(f) || focusFirstIn(f)) return true;
  return false;
}

// Whether the keyboard focus is inside `root`, or was there when it was lost to the page body (a control
// that is disabled or hidden while it holds the focus drops it on the body).
let lastFocused = null;
if (typeof document !== 'undefined') {
  document.addEventListener('focusin', (e) => { lastFocused = e.target instanceof Element ? e.target : null; }, true);
}

export function focusWasIn(root) {
  if (!root) return false;
  const active = document.activeElement;
  if (active && active !== document.body && active !== document.documentElement) return root.contains(active);
  return !!lastFocused && root.contains(lastFocused);
}

// ---- the launcher ------------------------------------------------------------------------------------
// window.velmarHost, put in place by the launcher before any page script runs. Without it (the page opened
// outside the launcher) every command answers nothing, no event arrives and no operation runs.

export function pageApi() {
  const api = typeof window !== 'undefined' ? window.velmarHost : undefined;
  return api && api.core && typeof api.core.invoke === 'function' ? api : null;
}

// A launcher command by name with named arguments: its reply, or a rejection with its error text.
export function invoke(cmd, args) {
  const api = pageApi();
  if (!api) return Promise.resolve(undefined);
  try {
    return Promise.resolve(api.core.invoke(cmd, args === undefined ? {} : args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Resolves with the function that ends the subscription; a subscription that fails is one that ends nothing.
export function listen(name, handler) {
  const api = pageApi();
  if (!api || !api.event || typeof api.event.listen !== 'function') return Promise.resolve(() => {});
  try {
    return Promise.resolve(api.event.listen(name, handler)).catch(() => () => {});
  } catch {
    return Promise.resolve(() => {});
  }
}

// Calls a framework operation (window, dialog, opener) by path, e.g. hostCall('window', 'hide').
export function hostCall(area, op, ...args) {
  const api = pageApi();
  const target = api && api[area];
  if (!target || typeof target[op] !== 'function') return Promise.resolve(undefined);
  try {
    return Promise.resolve(target[op](...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  try {
    return String(err);
  } catch {
    return '?';
  }
}

// Logging never waits and never disturbs the page.
export function forwardLog(level, message, fields = {}) {
  invoke('log_from_webview', { payload: { level, message, fields } }).catch(() => {});
}

// The website as it runs on a developer's machine, until the launcher names the real one.
export const DEV_WEBSITE_BASE = 'http://localhost:3000';

// Asks the launcher for the website's base once; onBase gets it without its trailing "/", and is not called
// when the call fails or the answer is empty.
export function askWebsiteBase(onBase) {
  invoke('web_base_url').then((value) => {
    if (typeof value !== 'string') return;
    const base = value.replace(/\/+$/, '');
    if (base !== '') onBase(base);
  }, () => {});
}

// ---- elements ----------------------------------------------------------------------------------------

export function byId(id) {
  return typeof document !== 'undefined' ? document.getElementById(id) : null;
}

// An element with its class and its text; the text is set as text, never parsed as markup.
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}
